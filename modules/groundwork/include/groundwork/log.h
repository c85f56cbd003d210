// The logging front-end: one line of the form
//   <source file base name>:<line> [<TAG>] <text>
// composed in a fixed 2048-byte buffer on the caller's stack and handed, when
// the statement ends, to the log manager's logger as a finished message.
//
// Use:
//   ORV_INFO("DUMPER") << "Start recording...";
//   ORV_ERROR_EVERY_SEC("SENSOR_REODER", 1) << "Recorder Implementation: Nullptr";
//   ORV_WARN_EVERY_N("DRIVER_SOCKET", 10) << "short packet " << size;
//   if (auto n = ORV_EVERY_SEC_COUNT(1)) ROS_ERROR_STREAM(n << " text");  // another logger
//   ORV_LOG_STATUS(status);                    // "<file>:<line> <status message>"
//
// The level test happens before anything of the line is built or evaluated: a
// hidden line costs one read of the manager's level. Text beyond 2047
// characters is dropped silently.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <streambuf>

#include "chronicle/log_manager.h"
#include "groundwork/status.h"

namespace orvanta {

/// Stream buffer whose put area is a caller-supplied array; characters beyond
/// it are accepted and dropped, so the stream never fails and a line is cut
/// silently.
class LogStreamBuf : public std::streambuf {
 public:
  void SetArea(char* begin, char* end) { setp(begin, end); }
  char* Put() const { return pptr(); }
  char* Begin() const { return pbase(); }

 protected:
  int overflow(int c) override { return c; }
};

template <std::size_t N>
class LoggerStreamBase : public std::ostream {
 public:
  LoggerStreamBase() : std::ostream(nullptr) {
    std::memset(buffer_, 0, sizeof(buffer_));
    buf_.SetArea(buffer_, buffer_ + N - 1);  // the last byte stays 0
    rdbuf(&buf_);
  }
  LoggerStreamBase(const LoggerStreamBase&) = delete;
  LoggerStreamBase& operator=(const LoggerStreamBase&) = delete;

  /// The stream itself as an lvalue, so a temporary can start a << chain.
  std::ostream& self() { return *this; }

 protected:
  /// Terminates the text and hands it to `Manager`'s logger at `level`.
  template <class Manager>
  void Finish(int level) {
    char* end = buf_.Put();
    *end = '\0';
    Manager::Instance()->Write(level, buffer_, static_cast<std::size_t>(end - buffer_));
  }

 private:
  LogStreamBuf buf_;
  char buffer_[N];
};

#define ORVANTA_DEFINE_LEVEL_STREAM(ClassName, Level)            \
  template <class Manager>                                      \
  class ClassName : public LoggerStreamBase<2048u> {            \
   public:                                                      \
    ~ClassName() override { this->template Finish<Manager>(Level); } \
  };

ORVANTA_DEFINE_LEVEL_STREAM(LoggerStreamTRACE, kLogTrace)
ORVANTA_DEFINE_LEVEL_STREAM(LoggerStreamDEBUG, kLogDebug)
ORVANTA_DEFINE_LEVEL_STREAM(LoggerStreamINFO, kLogInfo)
ORVANTA_DEFINE_LEVEL_STREAM(LoggerStreamWARN, kLogWarn)
ORVANTA_DEFINE_LEVEL_STREAM(LoggerStreamERROR, kLogError)
ORVANTA_DEFINE_LEVEL_STREAM(LoggerStreamCRITICAL, kLogCritical)
ORVANTA_DEFINE_LEVEL_STREAM(FileLoggerStreamDEBUG, kLogDebug)
#undef ORVANTA_DEFINE_LEVEL_STREAM

namespace log_detail {

/// Base name of a path, computed at compile time for __FILE__.
constexpr const char* BaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') base = p + 1;
  }
  return base;
}

/// Wall-clock nanoseconds used by the time-limited lines. Replaceable for
/// tests; the default reads the system clock.
using WallClockFn = std::int64_t (*)();
std::int64_t SystemWallNanos();
void SetRateLimitClock(WallClockFn fn);  // nullptr restores the system clock
std::int64_t RateLimitNow();

/// Counters of one time-limited call site. Shared by every thread that passes
/// it; each counter is atomic, so under concurrent occurrences the printed
/// count and interval are approximate but never torn.
class TimeLimitSite {
 public:
  /// Records one occurrence. Returns the number of occurrences since the last
  /// printed line (this one included) when a line is due and `level` passes
  /// the manager's test, else 0. The interval restarts even when the level
  /// hides the line.
  template <class Manager>
  std::uint64_t Hit(std::int64_t interval_ns, int level) {
    const std::uint64_t due = Due(interval_ns);
    if (due == 0 || Manager::Instance()->level() > level) return 0;
    return due;
  }

  /// Records one occurrence. Returns the number of occurrences since the last
  /// due one (this one included) when at least `interval_ns` passed since
  /// then, else 0. The first occurrence is always due. No level test: for
  /// loggers other than the manager's (rosconsole), which test their own.
  std::uint64_t Due(std::int64_t interval_ns) {
    const std::uint64_t c = count_.fetch_add(1, std::memory_order_relaxed);
    const std::int64_t now = RateLimitNow();
    if (now < last_time_.load(std::memory_order_relaxed) + interval_ns) return 0;
    last_time_.store(RateLimitNow(), std::memory_order_relaxed);
    count_.store(0, std::memory_order_relaxed);
    return c + 1;
  }

 private:
  std::atomic<std::int64_t> last_time_{0};
  std::atomic<std::uint64_t> count_{0};
};

/// Counter of one every-Nth call site: cycles 1..N; a line is due at 1.
class EveryNSite {
 public:
  bool Hit(std::uint64_t n) { return n <= 1 || count_.fetch_add(1, std::memory_order_relaxed) % n == 0; }

 private:
  std::atomic<std::uint64_t> count_{0};
};

}  // namespace log_detail
}  // namespace orvanta

#ifdef __FILE_NAME__
#define ORV_LOG_FILE __FILE_NAME__
#else
#define ORV_LOG_FILE (::orvanta::log_detail::BaseName(__FILE__))
#endif

// One line at a level with a tag, through a manager and its stream class.
// `if (hidden) {} else` keeps the macro a single statement that binds no
// stray `else` of the caller.
#define ORV_LOG_THROUGH(Manager, StreamClass, lvl, tag)                    \
  if (::orvanta::Manager::Instance()->level() > (lvl)) {                 \
  } else                                                                  \
    ::orvanta::StreamClass<::orvanta::Manager>().self()                   \
        << ORV_LOG_FILE << ":" << __LINE__ << " [" << tag << "] "

#define ORV_TRACE(tag) ORV_LOG_THROUGH(LogManager, LoggerStreamTRACE, ::orvanta::kLogTrace, tag)
#define ORV_DEBUG(tag) ORV_LOG_THROUGH(LogManager, LoggerStreamDEBUG, ::orvanta::kLogDebug, tag)
#define ORV_INFO(tag) ORV_LOG_THROUGH(LogManager, LoggerStreamINFO, ::orvanta::kLogInfo, tag)
#define ORV_WARN(tag) ORV_LOG_THROUGH(LogManager, LoggerStreamWARN, ::orvanta::kLogWarn, tag)
#define ORV_ERROR(tag) ORV_LOG_THROUGH(LogManager, LoggerStreamERROR, ::orvanta::kLogError, tag)
#define ORV_CRITICAL(tag) ORV_LOG_THROUGH(LogManager, LoggerStreamCRITICAL, ::orvanta::kLogCritical, tag)

// A line of the map library's file log: "[<TAG>] <text>", no source position.
#define ORV_FILE_DEBUG(tag)                                                        \
  if (::orvanta::FileLogManager::Instance()->level() > ::orvanta::kLogDebug) {    \
  } else                                                                          \
    ::orvanta::FileLoggerStreamDEBUG<::orvanta::FileLogManager>().self() << "[" << tag << "] "

// Stream class of each level, for the rate-limited forms.
#define ORV_STREAM_OF_kLogTrace LoggerStreamTRACE
#define ORV_STREAM_OF_kLogDebug LoggerStreamDEBUG
#define ORV_STREAM_OF_kLogInfo LoggerStreamINFO
#define ORV_STREAM_OF_kLogWarn LoggerStreamWARN
#define ORV_STREAM_OF_kLogError LoggerStreamERROR
#define ORV_STREAM_OF_kLogCritical LoggerStreamCRITICAL

// Time-limited line: at most one line per `seconds` at this call site; the text
// is preceded by the number of occurrences since the last printed line and a
// blank. The counters are static per call site (one lambda type per use).
#define ORV_LOG_EVERY_SEC(LEVEL, tag, seconds)                                               \
  if (const std::uint64_t orv_occurrences_ =                                                 \
          ([]() -> ::orvanta::log_detail::TimeLimitSite& {                                   \
            static ::orvanta::log_detail::TimeLimitSite site;                                \
            return site;                                                                     \
          }())                                                                               \
              .template Hit<::orvanta::LogManager>(static_cast<std::int64_t>((seconds)*1000000000LL), \
                                          ::orvanta::LEVEL);                                 \
      orv_occurrences_ == 0) {                                                               \
  } else                                                                                     \
    ::orvanta::ORV_STREAM_OF_##LEVEL<::orvanta::LogManager>().self()                        \
        << ORV_LOG_FILE << ":" << __LINE__ << " [" << tag << "] " << orv_occurrences_ << " "

// The count of a time-limited call site for a logger of its own: 0 while the
// line is to be left out, else the occurrences since the last line (this one
// included), to be written before the text as the forms above do:
//   if (const auto n = ORV_EVERY_SEC_COUNT(1); n != 0) ROS_ERROR_STREAM(n << " CanSensor status abnormal");
#define ORV_EVERY_SEC_COUNT(seconds)                  \
  ([]() -> ::orvanta::log_detail::TimeLimitSite& {    \
    static ::orvanta::log_detail::TimeLimitSite site; \
    return site;                                      \
  }())                                                \
      .Due(static_cast<std::int64_t>((seconds)*1000000000LL))

// Every-Nth line: the 1st, (N+1)th, (2N+1)th ... occurrences are written.
#define ORV_LOG_EVERY_N(LEVEL, tag, n)                                          \
  if (!([]() -> ::orvanta::log_detail::EveryNSite& {                            \
         static ::orvanta::log_detail::EveryNSite site;                         \
         return site;                                                           \
       }())                                                                     \
           .Hit(static_cast<std::uint64_t>(n))) {                               \
  } else                                                                        \
    ORV_LOG_THROUGH(LogManager, ORV_STREAM_OF_##LEVEL, ::orvanta::LEVEL, tag)

#define ORV_ERROR_EVERY_SEC(tag, seconds) ORV_LOG_EVERY_SEC(kLogError, tag, seconds)
#define ORV_WARN_EVERY_SEC(tag, seconds) ORV_LOG_EVERY_SEC(kLogWarn, tag, seconds)
#define ORV_INFO_EVERY_SEC(tag, seconds) ORV_LOG_EVERY_SEC(kLogInfo, tag, seconds)
#define ORV_WARN_EVERY_N(tag, n) ORV_LOG_EVERY_N(kLogWarn, tag, n)
#define ORV_ERROR_EVERY_N(tag, n) ORV_LOG_EVERY_N(kLogError, tag, n)

// The status line: "<file>:<line> <message of status>" at ERROR, handed to the
// logger every time (the logger's own level filters it).
#define ORV_LOG_STATUS(status)                                                  \
  ::orvanta::LogManager::Instance()->ERROR("{}:{} {}", ORV_LOG_FILE, __LINE__, \
                                           ::orvanta::ADGetStatusString(status))
