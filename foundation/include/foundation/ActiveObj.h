// One worker thread behind a blocking queue of jobs: work posted from any thread runs one job at
// a time, in posting order, on that thread.
#pragma once

#include "foundation/BlockingQueue.h"

#include <functional>
#include <thread>

namespace Velmora {

class ActiveObj {
 public:
  // Starts the worker thread.
  ActiveObj();
  // Runs every job queued before it, then ends the worker thread. Must not be called from a job.
  ~ActiveObj();
  ActiveObj(const ActiveObj&) = delete;
  ActiveObj& operator=(const ActiveObj&) = delete;

  // Queues `job`. A job that throws is logged at level 2 and the worker goes on with the next.
  void Send(std::function<void()> job);

 private:
  void Run();

  BlockingQueue<std::function<void()>> m_queue;
  bool m_done = false;  // written and read only on the worker thread
  std::thread m_worker;
};

}  // namespace Velmora

// The system's code names the active object without the namespace.
using Velmora::ActiveObj;
