// Trace and log forwarders: every line of a module goes through its one log sink.
#pragma once

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>

extern "C" {
// The log sink: level, text, qualified function name, extra field ("<>"). Returns the sink's result.
typedef int (*LogCallback)(int level, const char* text, const char* function, const char* extra);
}

namespace Velmora {

enum LogLevel : int {
  kLogError = 2,
  kLogWarning = 3,
  kLogInfo = 4,
  kLogDebug = 5,
  kLogTrace = 6,
};

// The extra field every line of the system carries.
inline constexpr const char* kLogExtra = "<>";

// Installs the module's sink; stores whatever it is given. Returns 0.
int SetLogger(LogCallback callback);
// The module's current sink (a function that does nothing until SetLogger).
LogCallback GetLogger();

int LogTrace(const char* text, const char* function, const char* extra);
int LogDebug(const char* text, const char* function, const char* extra);
int LogInfo(const char* text, const char* function, const char* extra);
int LogWarning(const char* text, const char* function, const char* extra);
int LogError(const char* text, const char* function, const char* extra);

// Stream forms: `stream` must be a std::ostringstream (std::bad_cast otherwise).
int LogStreamDebug(std::ostream& stream, const char* function, const char* extra);
int LogStreamInfo(std::ostream& stream, const char* function, const char* extra);
int LogStreamWarning(std::ostream& stream, const char* function, const char* extra);
int LogStreamError(std::ostream& stream, const char* function, const char* extra);

// Logs "entry" at level 6 when created and "exit " (or "exit on exception" while an exception
// unwinds) at level 5 when it ends. `function` must outlive the tracer.
class FunctionTracer {
 public:
  explicit FunctionTracer(const char* function);
  ~FunctionTracer();
  FunctionTracer(const FunctionTracer&) = delete;
  FunctionTracer& operator=(const FunctionTracer&) = delete;

 private:
  const char* m_function;
  int m_uncaught;
};

// Names a thread for debuggers (/proc/<pid>/task/<tid>/comm, at most 15 bytes). A thread id of
// 0xFFFFFFFF means the calling thread; any other id names that thread of this process.
void SetThreadName(std::uint32_t threadId, const char* name);

// "Class::method" (namespaces included) from a __PRETTY_FUNCTION__ text: return type and
// parameter list removed. The result is interned and lives as long as the process.
const char* QualifiedFunctionName(const char* prettyFunction);

// Keeps a copy of `name` for as long as the process lives and returns it (one copy per text).
const char* InternLogName(const std::string& name);

}  // namespace Velmora

// The qualified name of the enclosing function, e.g. "Velmora::Timer::Stop".
#define VLM_FUNC ::Velmora::QualifiedFunctionName(__PRETTY_FUNCTION__)

// Opens a trace scope named after the enclosing function.
#define VLM_TRACE_SCOPE()                                                                 \
  static const char* const vlm_trace_name_ = ::Velmora::QualifiedFunctionName(__PRETTY_FUNCTION__); \
  ::Velmora::FunctionTracer vlm_trace_scope_(vlm_trace_name_)

// Composed messages: VLM_LOG_DEBUG("Thread: " << name << ": unable to acquire lock");
#define VLM_LOG_STREAM_(form, expr)                          \
  do {                                                       \
    std::ostringstream vlm_log_stream_;                      \
    vlm_log_stream_ << expr;                                 \
    ::Velmora::form(vlm_log_stream_, VLM_FUNC, ::Velmora::kLogExtra); \
  } while (0)
#define VLM_LOG_DEBUG(expr) VLM_LOG_STREAM_(LogStreamDebug, expr)
#define VLM_LOG_INFO(expr) VLM_LOG_STREAM_(LogStreamInfo, expr)
#define VLM_LOG_WARNING(expr) VLM_LOG_STREAM_(LogStreamWarning, expr)
#define VLM_LOG_ERROR(expr) VLM_LOG_STREAM_(LogStreamError, expr)
