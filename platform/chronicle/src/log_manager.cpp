#include "chronicle/log_manager.h"

#include "chronicle/console_logger.h"

#include <spdlog/details/os.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

namespace orvanta {

namespace {

// %^ and %$ mark the coloured range; sinks that write to files ignore them,
// and the console sinks colour only when their stream is a terminal. Colour
// sequences inside a line's text are removed elsewhere (PlainTextSink).
constexpr const char* kPattern = "[%Y-%m-%d %H:%M:%S.%f] [%^%l%$] [%t] %v";

// Some texts carry terminal colour sequences of their own (ESC '[' digits
// and ';' ending in 'm'). Where the line does not go to a colour terminal,
// this sink passes the line on without them, so a log file is plain text.
class PlainTextSink final : public spdlog::sinks::sink {
 public:
  explicit PlainTextSink(std::shared_ptr<spdlog::sinks::sink> inner) : inner_(std::move(inner)) {}

  void log(const spdlog::details::log_msg& msg) override {
    const spdlog::string_view_t text = msg.payload;
    if (std::memchr(text.data(), '\033', text.size()) == nullptr) {
      inner_->log(msg);
      return;
    }
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
        std::size_t end = i + 2;
        while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) != 0 || text[end] == ';')) {
          ++end;
        }
        if (end < text.size() && text[end] == 'm') {
          i = end;
          continue;
        }
      }
      plain.push_back(text[i]);
    }
    spdlog::details::log_msg copy(msg);
    copy.payload = spdlog::string_view_t(plain.data(), plain.size());
    inner_->log(copy);
  }
  void flush() override { inner_->flush(); }
  void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    inner_->set_formatter(std::move(formatter));
  }

 private:
  std::shared_ptr<spdlog::sinks::sink> inner_;
};

// The console sink for `stream`; the texts' own colours stay only where the
// sink colours its levels too (a colour terminal).
template <class ColourSink>
std::shared_ptr<spdlog::sinks::sink> ConsoleSink(std::FILE* stream) {
  auto sink = std::make_shared<ColourSink>();
  if (spdlog::details::os::in_terminal(stream) && spdlog::details::os::is_color_terminal()) return sink;
  return std::make_shared<PlainTextSink>(std::move(sink));
}

std::string EnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string(fallback);
}

std::shared_ptr<spdlog::logger> MakeStderrLogger(const std::string& name) {
  auto logger = std::make_shared<spdlog::logger>(name, ConsoleSink<spdlog::sinks::stderr_color_sink_mt>(stderr));
  logger->set_pattern(kPattern);
  return logger;
}

std::shared_ptr<spdlog::logger> MakeFileLogger(const std::string& name, const std::string& path) {
  if (!path.empty()) {
    try {
      auto logger = std::make_shared<spdlog::logger>(
          name, std::make_shared<PlainTextSink>(
                    std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, /*truncate=*/false)));
      logger->set_pattern(kPattern);
      return logger;
    } catch (const std::exception& e) {
      // Fall back to stderr so that the diagnostics are not lost silently.
      auto logger = MakeStderrLogger(name);
      logger->error("cannot open the file log {}: {}; writing to stderr", path, e.what());
      return logger;
    }
  }
  return MakeStderrLogger(name);
}

}  // namespace

std::shared_ptr<spdlog::logger> MakeConsoleLogger(const std::string& name, bool to_stdout) {
  std::shared_ptr<spdlog::sinks::sink> sink;
  if (to_stdout) {
    sink = ConsoleSink<spdlog::sinks::stdout_color_sink_mt>(stdout);
  } else {
    sink = ConsoleSink<spdlog::sinks::stderr_color_sink_mt>(stderr);
  }
  auto logger = std::make_shared<spdlog::logger>(name, std::move(sink));
  logger->set_pattern(kPattern);
  logger->set_level(spdlog::level::trace);
  return logger;
}

int ParseLogLevel(const std::string& text, int fallback) {
  std::string t(text);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (t.size() == 1 && t[0] >= '0' && t[0] <= '6') return t[0] - '0';
  if (t == "trace") return kLogTrace;
  if (t == "debug") return kLogDebug;
  if (t == "info") return kLogInfo;
  if (t == "warn" || t == "warning") return kLogWarn;
  if (t == "error" || t == "err") return kLogError;
  if (t == "critical") return kLogCritical;
  if (t == "off") return kLogOff;
  return fallback;
}

LogManagerBase::LogManagerBase(int level, std::shared_ptr<spdlog::logger> logger)
    : level_(level), logger_(std::move(logger)) {
  logger_->set_level(static_cast<spdlog::level::level_enum>(level));
}

void LogManagerBase::set_level(int level) {
  level = std::clamp(level, static_cast<int>(kLogTrace), static_cast<int>(kLogOff));
  level_.store(level, std::memory_order_relaxed);
  logger()->set_level(static_cast<spdlog::level::level_enum>(level));
}

std::shared_ptr<spdlog::logger> LogManagerBase::logger() const {
  std::lock_guard<std::mutex> lock(logger_mutex_);
  return logger_;
}

void LogManagerBase::set_logger(std::shared_ptr<spdlog::logger> logger) {
  if (!logger) return;
  logger->set_level(static_cast<spdlog::level::level_enum>(level()));
  std::lock_guard<std::mutex> lock(logger_mutex_);
  logger_ = std::move(logger);
}

void LogManagerBase::Write(int level, const char* text, std::size_t length) const {
  logger()->log(static_cast<spdlog::level::level_enum>(level), spdlog::string_view_t(text, length));
}

LogManager::LogManager()
    : LogManagerBase(ParseLogLevel(EnvOr("ORVANTA_LOG_LEVEL", "info"), kLogInfo), MakeStderrLogger("orvanta")) {}

LogManager* LogManager::Instance() {
  static LogManager* const instance = new LogManager();  // never destroyed: see header
  return instance;
}

FileLogManager::FileLogManager()
    : LogManagerBase(ParseLogLevel(EnvOr("ORVANTA_FILE_LOG_LEVEL", "off"), kLogOff),
                     MakeFileLogger("orvanta_file", EnvOr("ORVANTA_FILE_LOG_PATH", ""))) {}

FileLogManager* FileLogManager::Instance() {
  static FileLogManager* const instance = new FileLogManager();
  return instance;
}

}  // namespace orvanta
