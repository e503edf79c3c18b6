/*
 * Runs tasks one after another on a worker thread, or passes them to an existing message queue.
 * Post puts a task into a deque under the mutex and wakes the worker, which takes them out in
 * order. Stop refuses new tasks, but the worker still runs those already queued before it ends.
 */
#include "platform/browser/TaskRunner.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/WindowMessages.h"

namespace Velmora::Platform {

struct WorkerTaskRunner::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Task> tasks;
  bool stopping = false;
  std::thread thread;
  std::thread::id threadId;

  void Run() {
    for (;;) {
      Task task;
      {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [this] { return stopping || !tasks.empty(); });
        if (tasks.empty()) return;  // stopping and drained
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      // Runs without the lock, so that a task can itself call Post.
      task();
    }
  }
};

WorkerTaskRunner::WorkerTaskRunner(std::string name) : state_(std::make_unique<State>()) {
  State* state = state_.get();
  state->thread = std::thread([state, name = std::move(name)] {
    // Linux takes thread names of at most 15 characters plus the closing null.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    state->Run();
  });
  state->threadId = state->thread.get_id();
}

WorkerTaskRunner::~WorkerTaskRunner() { Stop(); }

bool WorkerTaskRunner::Post(Task task) {
  if (!task) return false;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopping) return false;
    state_->tasks.push_back(std::move(task));
  }
  state_->wake.notify_one();
  return true;
}

bool WorkerTaskRunner::RunsTasksOnCurrentThread() const { return std::this_thread::get_id() == state_->threadId; }

void WorkerTaskRunner::Stop() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_one();
  // A task may call Stop on the worker itself, and a thread cannot join itself.
  if (state_->thread.joinable() && !RunsTasksOnCurrentThread()) state_->thread.join();
}

bool MessageQueueTaskRunner::Post(Task task) { return queue_.Post(std::move(task)); }

bool MessageQueueTaskRunner::RunsTasksOnCurrentThread() const { return queue_.OnQueueThread(); }

}  // namespace Velmora::Platform
