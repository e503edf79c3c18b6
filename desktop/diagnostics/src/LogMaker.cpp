#include "diagnostics/LogMaker.h"

#include <exception>

#include "diagnostics/LogCollection.h"
#include "diagnostics/SystemReport.h"
#include "foundation/Log.h"

namespace Velmora {

LogMaker::LogMaker(RuntimeObjectsSource runtime) : m_runtime(std::move(runtime)) {}

LogMaker::~LogMaker() = default;

bool LogMaker::Start(const std::u16string& archivePath, bool full, Callbacks callbacks) {
  // Taken here, not on the worker, so that two quick requests cannot both queue a collection.
  bool idle = false;
  if (!m_running.compare_exchange_strong(idle, true)) return false;
  m_worker.Send([this, archivePath, full, callbacks = std::move(callbacks)] { Run(archivePath, full, callbacks); });
  return true;
}

void LogMaker::Run(const std::u16string& archivePath, bool full, const Callbacks& callbacks) {
  LogDebug("Log maker thread start.", VLM_FUNC, kLogExtra);
  bool made = false;
  try {
    if (callbacks.started) callbacks.started();
    const RuntimeObjects runtime = m_runtime ? m_runtime() : RuntimeObjects();
    SystemReport report(runtime.deviceManager, runtime.sessionManager, runtime.configurationManager,
                        runtime.restApi);
    made = CollectLogs(archivePath, report.compose(), full);
    LogDebug(made ? "Log created." : "Log not created.", VLM_FUNC, kLogExtra);
  } catch (const std::exception& error) {
    LogError((std::string("Log collection failed: ") + error.what()).c_str(), VLM_FUNC, kLogExtra);
  } catch (...) {
    LogError("Log collection failed", VLM_FUNC, kLogExtra);
  }
  LogDebug("Log maker thread stopping.", VLM_FUNC, kLogExtra);
  // Cleared before the end is told, so a page that asks again on hearing it is not refused. A
  // collection started from the callback queues behind this job on the same worker, so its start
  // is told after this end.
  m_running.store(false);
  try {
    if (callbacks.ended) callbacks.ended(made);
  } catch (...) {
    LogError("The log maker's end callback failed", VLM_FUNC, kLogExtra);
  }
}

}  // namespace Velmora
