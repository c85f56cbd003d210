// A node program's log lines as they reach a file and a terminal: in a file
// every line (ROS console and the system's front-end alike) is plain text in
// one format; on a terminal the level is coloured. Runs the real program
// (log_lines_probe) with its output redirected, as scripts/demo and roslaunch
// do, and on a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "groundwork/testing/temp_dir.h"

namespace {

// Runs the probe with standard output and error on `fd`, TERM set to a
// colour terminal; its exit status.
int RunProbeOn(int fd) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::setenv("TERM", "xterm-256color", 1);
    ::unsetenv("ROSCONSOLE_FORMAT");
    ::execl(ORVANTA_LOG_LINES_PROBE, ORVANTA_LOG_LINES_PROBE, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = -1;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const char* const kTexts[] = {"ros info line",        "ros warning line",         "ros error line",
                              "front-end info line",  "front-end error line",     "front-end coloured line",
                              "ros coloured line"};

/// "[YYYY-MM-DD hh:mm:ss.uuuuuu] [LEVEL] [PID] text" with LEVEL info,
/// warning or error. (Checked by hand: std::regex trips GCC 12's
/// maybe-uninitialized warning in the sanitizer build.)
bool InLineFormat(const std::string& line) {
  const std::string stamp = "[dddd-dd-dd dd:dd:dd.dddddd] [";
  if (line.size() < stamp.size()) return false;
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (stamp[i] == 'd' ? !digit : line[i] != stamp[i]) return false;
  }
  std::size_t at = stamp.size();
  bool level = false;
  for (const std::string name : {"info", "warning", "error"}) {
    if (line.compare(at, name.size() + 3, name + "] [") == 0) {
      at += name.size() + 3;
      level = true;
      break;
    }
  }
  if (!level) return false;
  const std::size_t digits_begin = at;
  while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at])) != 0) ++at;
  return at > digits_begin && line.compare(at, 2, "] ") == 0 && line.size() > at + 2;
}

TEST(LogLinesTest, FileGetsPlainLinesInOneFormat) {
  orvanta::testing::TempDir dir("log_lines");
  const std::string path = dir.File("node.log");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(RunProbeOn(fd), 0);
  ::close(fd);
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  EXPECT_EQ(text.find('\033'), std::string::npos) << text;
  EXPECT_NE(text.find("[PROBE] [SENSOR] front-end coloured line"), std::string::npos) << text;
  const std::vector<std::string> lines = Lines(text);
  EXPECT_EQ(lines.size(), std::size(kTexts)) << text;
  for (const std::string& line : lines) EXPECT_TRUE(InLineFormat(line)) << line;
  for (const char* wanted : kTexts) EXPECT_NE(text.find(wanted), std::string::npos) << wanted << " in\n" << text;
  EXPECT_NE(text.find("] [error] ["), std::string::npos) << text;
}

TEST(LogLinesTest, TerminalGetsColouredLevels) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(RunProbeOn(slave), 0);
  ::close(slave);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the slave side is closed and drained
    }
  }
  ::close(master);
  for (const char* wanted : kTexts) EXPECT_NE(text.find(wanted), std::string::npos) << wanted << " in\n" << text;
  EXPECT_NE(text.find("\033["), std::string::npos) << "no colour on a terminal:\n" << text;
  EXPECT_NE(text.find("\033[1;32m[SENSOR]\033[0m front-end coloured line"), std::string::npos)
      << "a text's own colours are lost on a terminal:\n" << text;
}

}  // namespace
