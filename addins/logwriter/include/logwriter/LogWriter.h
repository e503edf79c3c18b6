// The log writer of the programs that have no runtime log callback (the softphone add-ins and the
// update service): a process-wide facade over log4cxx. It reads an XML configuration file, points
// the component's two rolling file appenders and the four module appenders at the component's log
// folder, and writes each line as "RefId:[<fresh UUID>] <function> - <message>".
//
// Each program or library that uses it links its own copy (a static library with hidden symbols).
// All texts are UTF-8.
#pragma once

namespace Velmora::LogWriter {

// The module keys (also the base names of the module log files) and the selector of no module.
inline constexpr const char* kModuleCirrex = "VLMCirrex";
inline constexpr const char* kModuleDeviceManager = "DeviceManager";
inline constexpr const char* kModuleDfuManager = "DFUManager";
inline constexpr const char* kModuleSessionManager = "SessionManager";
inline constexpr const char* kNoModule = "<>";

// The component logger's name when the caller gives none.
inline constexpr const char* kDefaultComponentLogger = "com.velmora.utility.logwriter";

}  // namespace Velmora::LogWriter

// 0 when this call made the writer active, -1 otherwise: the writer is already active, the
// flag is false, the configuration file is not a regular file, or the log folder (created with
// its parents when missing) cannot be used. Every call that is not refused as a repeat also
// gives log4cxx its basic console configuration. `componentLogger` may be null (the default name).
int LogWriter_init(const char* configurationFile, const char* logFolder, const char* baseName,
                   const char* componentLogger, bool fileConfiguration);

// Reads the configuration file of the successful LogWriter_init again and points the appenders at
// the log folder anew (a changed file takes effect while the program runs). 0 when read, -1 when
// the writer is inactive or the file is no longer a regular file. Lines written meanwhile by
// other threads wait for it; none is lost.
int LogWriter_reconfigure();

// True once LogWriter_init succeeded.
bool LogWriter_active();

// Write at trace (6), debug (5), info (4) and error (2) level to the component logger and, when
// `module` is one of the module keys, to that module's logger too. Inactive writer: nothing.
// Never throws.
void LogWriter_trace(const char* message, const char* function, const char* module);
void LogWriter_debug(const char* message, const char* function, const char* module);
void LogWriter_info(const char* message, const char* function, const char* module);
void LogWriter_error(const char* message, const char* function, const char* module);

// Writes `prefixedFunction + " - " + message` to the logger of `module` at `level` (1 fatal,
// 2 error, 3 warn, 4 info, 5 debug, 6 trace). False for "<>", an unknown key, an unset module
// logger or a level above 7; levels 0 and 7 answer true and write nothing.
bool LogWriter_AttemptLogForModule(const char* message, const char* prefixedFunction, const char* module,
                                   int level);

// A log sink for the foundation's forwarders and trace scopes (Velmora::SetLogger): levels 6, 5,
// 4 and 2 (and 1) go to the writer's trace, debug, info and error functions with the extra field
// as the module; warnings (3) are written at warn level. Returns 0.
int LogWriter_LogCallback(int level, const char* text, const char* function, const char* extra);

namespace Velmora::LogWriter::Testing {
// Forgets the writer's state and log4cxx's configuration, so one test process can initialise it
// again. Tests only.
void Reset();
}  // namespace Velmora::LogWriter::Testing
