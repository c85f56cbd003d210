// Static helpers over the Linux file system and the process environment.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace orvanta {
namespace common {
namespace utils {

class FileSystem {
 public:
  /// Path kinds as FileStatus returns them (links are followed).
  enum Kind : int { kMissing = -1, kOther = 0, kFile = 1, kDirectory = 2 };

  /// 1 regular file, 2 directory, 0 anything else that exists, -1 when the
  /// path cannot be examined.
  static int FileStatus(const std::string& path);

  /// Directory of the running executable (no trailing slash), "" if unknown.
  static std::string CurrentDir();

  /// The executable's directory cut after its last component "orvanta", or ".".
  static std::string ProjectDir();

  /// Creates the directory and every missing parent. True when it exists as a
  /// directory afterwards.
  static bool MakeDirs(const std::string& path);

  /// Value of an environment variable, "" when unset.
  static std::string GetEnv(const std::string& name);

  /// Names (not paths) of the entries of one directory whose kind equals
  /// `kind` and, when `prefix` is not empty, whose name begins with it; in
  /// directory order.
  static std::vector<std::string> ListDirectory(const std::string& path, int kind, const std::string& prefix);

  /// Full paths of matching entries. With `recursive`, the entries of a
  /// subdirectory are put in front of everything collected so far.
  static std::vector<std::string> GetObjectList(const std::string& path, bool recursive, const std::string& prefix,
                                                int kind);
  static std::vector<std::string> GetFileList(const std::string& path, bool recursive, const std::string& prefix);
  static std::vector<std::string> GetDirectoryList(const std::string& path, bool recursive,
                                                   const std::string& prefix);

  /// Largest configuration file ReadConfigFile takes: far above any real
  /// configuration, far below what would exhaust the machine.
  static constexpr std::size_t kMaxConfigFileBytes = std::size_t{64} << 20;

  /// Reads the configuration file at `path` whole into `*text` (replaced).
  /// Takes a regular file or a pipe (FIFO) of at most kMaxConfigFileBytes;
  /// a directory, a device, a socket or a longer text is refused. A pipe is
  /// read until its writer closes it or the process is asked to stop
  /// (ProcessStopRequested()). False with `*error` naming the path and the
  /// reason; `*text` is then empty.
  static bool ReadConfigFile(const std::string& path, std::string* text, std::string* error);

  /// Opens the data file at `path` for reading, only when it is a regular
  /// file: a pipe, a device (such as /dev/zero), a directory or a socket is
  /// refused at once, without waiting in open() for a pipe's writer and
  /// without reading anything. The descriptor (the caller closes it), or -1
  /// with `*error` naming the path and its kind or the failure.
  static int OpenRegularFile(const std::string& path, std::string* error);
};

/// The process-wide stop request: set from a SIGINT/SIGTERM handler
/// (async-signal-safe) or by the program, read by long reads and waits that
/// must end when the program is asked to stop.
void RequestProcessStop();
bool ProcessStopRequested();
/// Withdraws the stop request, for a process that runs one job after another
/// (a test binary running its tests in turn); a program that was asked to
/// stop never calls it.
void ClearProcessStopRequest();

}  // namespace utils
}  // namespace common
}  // namespace orvanta
