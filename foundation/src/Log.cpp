#include "foundation/Log.h"

#include "platform/Registry.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace Velmora {

namespace {
int IgnoreLine(int, const char*, const char*, const char*) { return 0; }

// Set while other threads log: read and written whole.
std::atomic<LogCallback> g_sink{&IgnoreLine};

int Forward(int level, const char* text, const char* function, const char* extra) {
  return g_sink.load()(level, text, function, extra);
}

int ForwardStream(int level, std::ostream& stream, const char* function, const char* extra) {
  auto& text = dynamic_cast<std::ostringstream&>(stream);
  const std::string line = text.str();
  return g_sink.load()(level, line.c_str(), function, extra);
}

// Finds the parameter list that closes the function's own name: the last top-level "(" group
// before any " [with" suffix.
std::string ExtractQualifiedName(const char* pretty) {
  std::string text(pretty);
  const auto withPos = text.find(" [with ");
  if (withPos != std::string::npos) text.erase(withPos);
  int depth = 0;
  std::size_t nameEnd = std::string::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      // "operator<" and friends are rare in logging code; template brackets nest normally.
      ++depth;
    } else if (c == '>' && depth > 0) {
      --depth;
    } else if (c == '(' && depth == 0) {
      nameEnd = i;
      break;
    }
  }
  if (nameEnd == std::string::npos) return text;
  // The name starts after the last top-level blank before it (the return type ends there).
  std::size_t nameStart = 0;
  depth = 0;
  for (std::size_t i = nameEnd; i-- > 0;) {
    const char c = text[i];
    if (c == '>') {
      ++depth;
    } else if (c == '<') {
      --depth;
    } else if ((c == ' ' || c == '*' || c == '&') && depth == 0) {
      nameStart = i + 1;
      break;
    }
  }
  return text.substr(nameStart, nameEnd - nameStart);
}
}  // namespace

int SetLogger(LogCallback callback) {
  // No sink (null) means lines go nowhere, as before the first SetLogger.
  g_sink.store(callback != nullptr ? callback : &IgnoreLine);
  // The registry store sits below the foundation and cannot see the sink; hand it over.
  Platform::SetRegistryLogSink(callback);
  return 0;
}

LogCallback GetLogger() { return g_sink.load(); }

int LogTrace(const char* text, const char* function, const char* extra) { return Forward(kLogTrace, text, function, extra); }
int LogDebug(const char* text, const char* function, const char* extra) { return Forward(kLogDebug, text, function, extra); }
int LogInfo(const char* text, const char* function, const char* extra) { return Forward(kLogInfo, text, function, extra); }
int LogWarning(const char* text, const char* function, const char* extra) { return Forward(kLogWarning, text, function, extra); }
int LogError(const char* text, const char* function, const char* extra) { return Forward(kLogError, text, function, extra); }

int LogStreamDebug(std::ostream& s, const char* function, const char* extra) { return ForwardStream(kLogDebug, s, function, extra); }
int LogStreamInfo(std::ostream& s, const char* function, const char* extra) { return ForwardStream(kLogInfo, s, function, extra); }
int LogStreamWarning(std::ostream& s, const char* function, const char* extra) { return ForwardStream(kLogWarning, s, function, extra); }
int LogStreamError(std::ostream& s, const char* function, const char* extra) { return ForwardStream(kLogError, s, function, extra); }

FunctionTracer::FunctionTracer(const char* function)
    : m_function(function), m_uncaught(std::uncaught_exceptions()) {
  Forward(kLogTrace, "entry", m_function, kLogExtra);
}

FunctionTracer::~FunctionTracer() {
  char line[512];
  const bool unwinding = std::uncaught_exceptions() > m_uncaught;
  std::snprintf(line, sizeof line, "exit %s", unwinding ? "on exception" : "");
  Forward(kLogDebug, line, m_function, kLogExtra);
}

void SetThreadName(std::uint32_t threadId, const char* name) {
  if (name == nullptr) return;
  char shortName[16];
  std::snprintf(shortName, sizeof shortName, "%s", name);
  if (threadId == 0xFFFFFFFFu || static_cast<pid_t>(threadId) == static_cast<pid_t>(syscall(SYS_gettid))) {
    pthread_setname_np(pthread_self(), shortName);
    return;
  }
  // Another thread of this process: write its comm file; failures are ignored like a
  // debugger that is not attached.
  std::ofstream comm("/proc/self/task/" + std::to_string(threadId) + "/comm");
  if (comm) comm << shortName;
}

namespace {
// Lives to the end of the process: objects destroyed at exit may still log. A library that is
// unloaded leaves its names behind on purpose, which is not a leak to report.
template <typename Table>
Table* ImmortalTable() {
  auto* table = new Table();
#if defined(__SANITIZE_ADDRESS__)
  __lsan_ignore_object(table);
#endif
  return table;
}
}  // namespace

const char* InternLogName(const std::string& name) {
  static std::mutex lock;
  static auto* names = ImmortalTable<std::unordered_set<std::string>>();
  std::lock_guard<std::mutex> guard(lock);
  return names->insert(name).first->c_str();
}

const char* QualifiedFunctionName(const char* prettyFunction) {
  static std::mutex lock;
  static auto* names = ImmortalTable<std::unordered_map<const char*, std::string>>();
  std::lock_guard<std::mutex> guard(lock);
  auto it = names->find(prettyFunction);
  if (it == names->end()) it = names->emplace(prettyFunction, ExtractQualifiedName(prettyFunction)).first;
  return it->second.c_str();
}

}  // namespace Velmora
