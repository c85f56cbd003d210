// chronicle: loggers for the lines of other logging libraries of a process
// (the ROS console), in the format of the log managers (log_manager.h).
//
// Every line, whichever logger writes it, has one format:
//   [2026-12-15 10:58:01.123456] [error] [4711] <text>
// (local time, level, thread id). On a terminal the level word is coloured;
// in a file or a pipe the line is plain text: colour sequences that a line's
// own text carries are removed there too.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string>

namespace orvanta {

/// A logger that writes lines in the format above to standard output
/// (`to_stdout`) or standard error, colouring the level word only when the
/// stream is a terminal. Its level is TRACE: the caller filters.
std::shared_ptr<spdlog::logger> MakeConsoleLogger(const std::string& name, bool to_stdout);

}  // namespace orvanta
