#include "foundation/ActiveObj.h"

#include "foundation/Log.h"

#include <exception>
#include <sstream>
#include <utility>

namespace Velmora {

ActiveObj::ActiveObj() : m_worker(&ActiveObj::Run, this) {}

ActiveObj::~ActiveObj() {
  // Queued behind every job already posted, so those run first.
  m_queue.Enqueue([this] { m_done = true; });
  m_worker.join();
}

void ActiveObj::Send(std::function<void()> job) { m_queue.Enqueue(job); }

void ActiveObj::Run() {
  while (!m_done) {
    std::function<void()> job;
    m_queue.Dequeue(job);
    // One failing job must neither end the program nor stop the jobs behind it.
    try {
      job();
    } catch (const std::exception& exception) {
      VLM_LOG_ERROR("Job failed: " << exception.what());
    } catch (...) {
      VLM_LOG_ERROR("Job failed with an unknown exception");
    }
  }
}

}  // namespace Velmora
