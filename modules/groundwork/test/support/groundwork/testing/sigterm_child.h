// Test support: a piece of work run in a forked child that handles SIGTERM as
// the programs do (a handler that only asks for a stop, installed with
// SA_RESTART, so that a blocking call the signal interrupts is resumed).
//
//   const int result = orvanta::testing::RunThenTerminate([&] { return reader.open(fifo) == -4 ? 0 : 1; });
//   EXPECT_EQ(result, 0);
//
// The parent sends SIGTERM as soon as the child is about to start the work;
// the child, once the work returned and the SIGTERM came, exits with the
// work's result. A call that SIGTERM cannot end (open() of a pipe without a
// writer) keeps the child from ever exiting: the hang guard then kills it and
// the result is -1, as it is when the child dies instead of exiting.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>

namespace orvanta {
namespace testing {

inline int RunThenTerminate(const std::function<int()>& work, int hang_guard_s = 60) {
  int ready[2];
  if (::pipe(ready) != 0) return -2;
  const pid_t child = ::fork();
  if (child < 0) return -2;
  if (child == 0) {
    static volatile sig_atomic_t stop = 0;
    struct sigaction action {};
    action.sa_handler = [](int) { stop = 1; };
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::close(ready[0]);
    const char byte = 'r';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(120);
    ::close(ready[1]);
    const int result = work();
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &term, &old);
    while (!stop) ::sigsuspend(&old);
    ::_exit(result);
  }
  ::close(ready[1]);
  char byte = 0;
  const bool started = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (started) ::kill(child, SIGTERM);
  // Polled: the child's end is the condition; the count only bounds a hang.
  for (long i = 0; i < static_cast<long>(hang_guard_s) * 100; ++i) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    struct timespec pause = {0, 10000000};
    ::nanosleep(&pause, nullptr);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return -1;
}

}  // namespace testing
}  // namespace orvanta
