// chronicle: the process-wide log managers.
//
// A manager holds the current level and a thread-safe spdlog logger. The
// logging front-end (groundwork/log.h) tests the level before it builds a line
// and hands finished lines to the logger unchanged: braces in them are text,
// not format fields. Where the logger's stream is not a colour terminal (a
// file, a pipe), colour sequences in a line's text are left out.
//
// Levels: TRACE 0, DEBUG 1, INFO 2, WARN 3, ERROR 4, CRITICAL 5, OFF 6. A line
// of level L is written only when the manager's level is at most L.
//
// Settings, read once when a manager is first used:
//   ORVANTA_LOG_LEVEL       level of LogManager (a number 0-6 or a name such as
//                           "debug"); default INFO. Lines go to stderr.
//   ORVANTA_FILE_LOG_LEVEL  level of FileLogManager, the map library's separate
//                           diagnostic log; default OFF.
//   ORVANTA_FILE_LOG_PATH   file that FileLogManager appends to; default stderr.
#pragma once

#include <spdlog/logger.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace orvanta {

enum LogLevel : int {
  kLogTrace = 0,
  kLogDebug = 1,
  kLogInfo = 2,
  kLogWarn = 3,
  kLogError = 4,
  kLogCritical = 5,
  kLogOff = 6,
};

/// Parses a level given as a number ("0".."6") or a name ("trace", "debug",
/// "info", "warn"/"warning", "error", "critical", "off"), any letter case.
/// Returns `fallback` for anything else.
int ParseLogLevel(const std::string& text, int fallback);

class LogManagerBase {
 public:
  LogManagerBase(const LogManagerBase&) = delete;
  LogManagerBase& operator=(const LogManagerBase&) = delete;

  /// Current level; read at every logging statement.
  int level() const { return level_.load(std::memory_order_relaxed); }

  /// Sets the level of the manager and of its logger.
  void set_level(int level);

  /// The logger that receives finished lines.
  std::shared_ptr<spdlog::logger> logger() const;

  /// Replaces the logger (for example to capture lines in a test). Its level is
  /// set to the manager's level.
  void set_logger(std::shared_ptr<spdlog::logger> logger);

  /// Hands one finished line to the logger at `level`, without format
  /// interpretation.
  void Write(int level, const char* text, std::size_t length) const;

  /// Formats its arguments with a "{}" pattern and logs at ERROR. The logger's
  /// own level filters it; no front-end level test precedes it.
  template <typename... Args>
  void ERROR(fmt::format_string<Args...> format, Args&&... args) const {
    logger()->error(format, std::forward<Args>(args)...);
  }

 protected:
  LogManagerBase(int level, std::shared_ptr<spdlog::logger> logger);
  ~LogManagerBase() = default;

 private:
  std::atomic<int> level_;
  mutable std::mutex logger_mutex_;  // guards logger_ (swapped by set_logger)
  std::shared_ptr<spdlog::logger> logger_;
};

/// The ordinary process log (stderr by default).
class LogManager : public LogManagerBase {
 public:
  /// The process-wide manager. It is created on first use and never destroyed,
  /// so it outlives every logging statement, also those run at exit.
  static LogManager* Instance();

 private:
  LogManager();
};

/// The map library's separate diagnostic log.
class FileLogManager : public LogManagerBase {
 public:
  static FileLogManager* Instance();

 private:
  FileLogManager();
};

}  // namespace orvanta
