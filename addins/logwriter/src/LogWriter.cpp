#include "logwriter/LogWriter.h"

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/helpers/pool.h>
#include <log4cxx/hierarchy.h>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/rolling/fixedwindowrollingpolicy.h>
#include <log4cxx/rolling/rollingfileappender.h>
#include <log4cxx/xml/domconfigurator.h>

#include <array>
#include <boost/random/mersenne_twister.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

struct Module {
  const char* key;
  const char* logger;
  const char* appender;
};

// The key is also the base name of the module's log file.
constexpr std::array<Module, 4> kModules{{
    {Velmora::LogWriter::kModuleCirrex, "CloudConduitLogger", "CloudConduitAppender"},
    {Velmora::LogWriter::kModuleDeviceManager, "DeviceManagerLogger", "DeviceManagerAppender"},
    {Velmora::LogWriter::kModuleDfuManager, "DfuManagerLogger", "DfuManagerAppender"},
    {Velmora::LogWriter::kModuleSessionManager, "SessionManagerLogger", "SessionManagerAppender"},
}};

// The folder the configuration file names its files in, as "${VLM_LOG_WRITER_FOLDER}/<file>": log4cxx
// opens each appender's file while it reads the configuration, and a rolling file appender without
// a file would make its backups in the current folder.
constexpr const char* kFolderVariable = "VLM_LOG_WRITER_FOLDER";

constexpr const char* kComponentAppender = "RollingFileAppender";
constexpr const char* kComponentXmlAppender = "RollingFileAppenderXml";

// The writer's state. The lock is recursive: a line the initialisation writes about a missing
// module logger goes through the same lock.
struct Writer {
  std::recursive_mutex lock;
  log4cxx::LoggerPtr component;  // set exactly when the writer is active
  std::array<log4cxx::LoggerPtr, kModules.size()> modules;
  std::string configurationFile;
  std::string logFolder;
  std::string baseName;
  std::optional<boost::uuids::basic_random_generator<boost::random::mt19937>> ids;
};

Writer& State() {
  static Writer* writer = new Writer();  // used by log calls until the very end of the process
  return *writer;
}

const char* Text(const char* text) { return text != nullptr ? text : ""; }

log4cxx::LevelPtr LevelOf(int level) {
  switch (level) {
    case 1: return log4cxx::Level::getFatal();
    case 2: return log4cxx::Level::getError();
    case 3: return log4cxx::Level::getWarn();
    case 4: return log4cxx::Level::getInfo();
    case 5: return log4cxx::Level::getDebug();
    case 6: return log4cxx::Level::getTrace();
    default: return nullptr;
  }
}

// Lines name the writer's own code as their location.
void Emit(const log4cxx::LoggerPtr& logger, const log4cxx::LevelPtr& level, const std::string& text) {
  logger->forcedLog(level, text, log4cxx::spi::LocationInfo(__FILE__, "LogWriter.cpp", __PRETTY_FUNCTION__, __LINE__));
}

bool FolderUsable(const std::string& folder) {
  std::error_code error;
  if (fs::exists(fs::symlink_status(folder, error))) return true;
  error.clear();
  fs::create_directories(folder, error);
  return !error;
}

bool RegularFile(const std::string& path) {
  std::error_code error;
  return fs::is_regular_file(fs::status(path, error));
}

std::string Join(const std::string& folder, const std::string& name) { return (fs::path(folder) / name).string(); }

// Points the appender of that name on `logger` at `file`; one that is missing or not a rolling
// file appender stays as the configuration made it. Numbered backups ("<file>.1", ...) lie beside
// the file: their pattern follows the file (the configuration, which cannot know the folder,
// gives none).
bool PointAppender(const log4cxx::LoggerPtr& logger, const char* name, const std::string& file) {
  auto appender = log4cxx::cast<log4cxx::rolling::RollingFileAppender>(logger->getAppender(name));
  if (!appender) return false;
  log4cxx::helpers::Pool pool;
  appender->setFile(file);
  if (auto backups = log4cxx::cast<log4cxx::rolling::FixedWindowRollingPolicy>(appender->getRollingPolicy())) {
    backups->setFileNamePattern(file + ".%i");
    backups->activateOptions(pool);
  }
  appender->activateOptions(pool);
  return true;
}

void WriteLine(int level, const char* message, const char* function, const char* module);

// Reads the configuration file and points every appender; called with the lock held.
void Configure(Writer& writer, const char* componentLogger) {
  log4cxx::xml::DOMConfigurator::configure(writer.configurationFile);
  const log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
  PointAppender(root, kComponentAppender, Join(writer.logFolder, writer.baseName + ".log"));
  PointAppender(root, kComponentXmlAppender, Join(writer.logFolder, writer.baseName + ".xml"));
  if (componentLogger != nullptr) writer.component = log4cxx::Logger::getLogger(componentLogger);
  for (std::size_t i = 0; i < kModules.size(); ++i) {
    const Module& module = kModules[i];
    writer.modules[i] = log4cxx::LogManager::exists(module.logger);
    if (writer.modules[i]) {
      PointAppender(writer.modules[i], module.appender, Join(writer.logFolder, std::string(module.key) + ".log"));
      writer.modules[i]->setLevel(log4cxx::Level::getAll());
    } else {
      WriteLine(2, (std::string(module.logger) + " not initialized.").c_str(), "LogWriter_init",
                Velmora::LogWriter::kNoModule);
    }
  }
}

std::string NewReferenceId(Writer& writer) {
  if (!writer.ids) writer.ids.emplace();
  return boost::uuids::to_string((*writer.ids)());
}

int ModuleIndex(const char* module) {
  if (module == nullptr) return -1;
  const std::string key(module);
  for (std::size_t i = 0; i < kModules.size(); ++i) {
    if (key == kModules[i].key) return static_cast<int>(i);
  }
  return -1;
}

void WriteLine(int level, const char* message, const char* function, const char* module) {
  Writer& writer = State();
  std::lock_guard<std::recursive_mutex> lock(writer.lock);
  if (!writer.component) return;
  try {
    const std::string prefixed = "RefId:[" + NewReferenceId(writer) + "] " + Text(function);
    const log4cxx::LevelPtr levelPtr = LevelOf(level);
    if (writer.component->isEnabledFor(levelPtr)) {
      Emit(writer.component, levelPtr, prefixed + " - " + Text(message));
    }
    LogWriter_AttemptLogForModule(message, prefixed.c_str(), module, level);
  } catch (...) {
    // The line is lost; the caller goes on.
  }
}

}  // namespace

int LogWriter_init(const char* configurationFile, const char* logFolder, const char* baseName,
                   const char* componentLogger, bool fileConfiguration) {
  Writer& writer = State();
  std::lock_guard<std::recursive_mutex> lock(writer.lock);
  if (writer.component) return -1;
  try {
    log4cxx::BasicConfigurator::configure();
    const std::string folder = Text(logFolder);
    const std::string configuration = Text(configurationFile);
    const bool folderUsable = FolderUsable(folder);
    const bool configurationUsable = fileConfiguration && RegularFile(configuration);
    if (!folderUsable || !configurationUsable) return -1;
    writer.configurationFile = configuration;
    writer.logFolder = fs::absolute(folder).lexically_normal().string();
    // Set before any job of the program starts, which is when the writer is initialised.
    setenv(kFolderVariable, writer.logFolder.c_str(), 1);
    writer.baseName = Text(baseName);
    Configure(writer, componentLogger != nullptr ? componentLogger : Velmora::LogWriter::kDefaultComponentLogger);
  } catch (...) {
    return writer.component ? 0 : -1;
  }
  return writer.component ? 0 : -1;
}

int LogWriter_reconfigure() {
  Writer& writer = State();
  std::lock_guard<std::recursive_mutex> lock(writer.lock);
  if (!writer.component || !RegularFile(writer.configurationFile)) return -1;
  try {
    Configure(writer, nullptr);
  } catch (...) {
    return -1;
  }
  return 0;
}

bool LogWriter_active() {
  Writer& writer = State();
  std::lock_guard<std::recursive_mutex> lock(writer.lock);
  return static_cast<bool>(writer.component);
}

void LogWriter_trace(const char* message, const char* function, const char* module) { WriteLine(6, message, function, module); }
void LogWriter_debug(const char* message, const char* function, const char* module) { WriteLine(5, message, function, module); }
void LogWriter_info(const char* message, const char* function, const char* module) { WriteLine(4, message, function, module); }
void LogWriter_error(const char* message, const char* function, const char* module) { WriteLine(2, message, function, module); }

bool LogWriter_AttemptLogForModule(const char* message, const char* prefixedFunction, const char* module, int level) {
  if (module == nullptr || std::string(module) == Velmora::LogWriter::kNoModule) return false;
  const int index = ModuleIndex(module);
  if (index < 0) return false;
  Writer& writer = State();
  std::lock_guard<std::recursive_mutex> lock(writer.lock);
  const log4cxx::LoggerPtr& logger = writer.modules[static_cast<std::size_t>(index)];
  if (!logger || level > 7) return false;
  const log4cxx::LevelPtr levelPtr = LevelOf(level);
  if (levelPtr && logger->isEnabledFor(levelPtr)) {
    try {
      Emit(logger, levelPtr, std::string(Text(prefixedFunction)) + " - " + Text(message));
    } catch (...) {
      // The line is lost.
    }
  }
  return true;
}

int LogWriter_LogCallback(int level, const char* text, const char* function, const char* extra) {
  WriteLine(level <= 2 ? 2 : level > 6 ? 6 : level, text, function, extra);
  return 0;
}

namespace Velmora::LogWriter::Testing {

void Reset() {
  Writer& writer = State();
  std::lock_guard<std::recursive_mutex> lock(writer.lock);
  writer.component.reset();
  for (auto& module : writer.modules) module.reset();
  writer.configurationFile.clear();
  writer.logFolder.clear();
  writer.baseName.clear();
  log4cxx::LogManager::resetConfiguration();
  // Loggers the last configuration declared are forgotten too.
  if (auto hierarchy = std::dynamic_pointer_cast<log4cxx::Hierarchy>(log4cxx::LogManager::getLoggerRepository())) {
    hierarchy->clear();
  }
}

}  // namespace Velmora::LogWriter::Testing
