#include "ros_common/log_lines.h"

#include <ros/console.h>
#include <ros/console_backend.h>
#include <spdlog/logger.h>

#include <cstring>
#include <memory>

#include "chronicle/console_logger.h"

namespace orvanta {
namespace ros_ad {
namespace {

spdlog::level::level_enum ToSpdlogLevel(ros::console::Level level) {
  switch (level) {
    case ros::console::levels::Debug:
      return spdlog::level::debug;
    case ros::console::levels::Info:
      return spdlog::level::info;
    case ros::console::levels::Warn:
      return spdlog::level::warn;
    case ros::console::levels::Error:
      return spdlog::level::err;
    default:
      return spdlog::level::critical;
  }
}

void PrintLine(void* /*logger_handle*/, ros::console::Level level, const char* text, const char* /*file*/,
               const char* /*function*/, int /*line*/) {
  // Never destroyed: lines may be printed during static destruction.
  static spdlog::logger* const out = new spdlog::logger(*MakeConsoleLogger("ros_stdout", true));
  static spdlog::logger* const err = new spdlog::logger(*MakeConsoleLogger("ros_stderr", false));
  spdlog::logger* logger = level >= ros::console::levels::Warn ? err : out;
  logger->log(ToSpdlogLevel(level), spdlog::string_view_t(text, std::strlen(text)));
}

}  // namespace

void UseSystemLogLines() {
  // rosconsole installs its own printer when it initialises: initialise it
  // first, then replace the printer.
  ros::console::initialize();
  ros::console::backend::function_print = &PrintLine;
}

}  // namespace ros_ad
}  // namespace orvanta
