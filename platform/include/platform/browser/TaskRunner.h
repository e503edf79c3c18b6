// Threads that run posted tasks one at a time, in place of the browser engine's named threads
// (the UI thread and the IO thread behind CefPostTask and CefCurrentlyOn).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace Velmora::Platform {

class MessageQueue;

class TaskRunner {
 public:
  using Task = std::function<void()>;
  virtual ~TaskRunner() = default;
  // From any thread; tasks run one at a time, in posting order. False when the thread no longer
  // takes tasks (the task is dropped).
  virtual bool Post(Task task) = 0;
  virtual bool RunsTasksOnCurrentThread() const = 0;
};

// A thread of its own behind a queue: the browser host's IO thread, and the UI thread of tests.
class WorkerTaskRunner : public TaskRunner {
 public:
  // `name` names the thread for debuggers (at most 15 bytes are kept).
  explicit WorkerTaskRunner(std::string name);
  // Runs every task posted before, then ends the thread. Must not be called on the thread itself.
  ~WorkerTaskRunner() override;
  WorkerTaskRunner(const WorkerTaskRunner&) = delete;
  WorkerTaskRunner& operator=(const WorkerTaskRunner&) = delete;

  bool Post(Task task) override;
  bool RunsTasksOnCurrentThread() const override;
  // Stops taking tasks, runs those already queued and ends the thread; later posts answer false.
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The program's main thread: the message queue its loop runs.
class MessageQueueTaskRunner : public TaskRunner {
 public:
  explicit MessageQueueTaskRunner(MessageQueue& queue) : queue_(queue) {}
  bool Post(Task task) override;
  bool RunsTasksOnCurrentThread() const override;

 private:
  MessageQueue& queue_;
};

}  // namespace Velmora::Platform
