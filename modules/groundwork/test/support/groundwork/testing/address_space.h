// Test support: a bound on a forked child's address space, so that a reader
// that reads on without end (or allocates in proportion to what a file
// claims) fails there with std::bad_alloc instead of taking the machine's
// memory.
//
//   if (!orvanta::testing::LimitAddressSpace(rlim_t{512} << 20)) return 10;
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace orvanta {
namespace testing {

/// Limits the calling process (RLIMIT_AS) to the address space it holds now
/// plus `room` bytes. False when that size cannot be read or the limit not
/// set. Under the sanitizers, whose shadow memory needs far more address
/// space, nothing is limited (true).
inline bool LimitAddressSpace(rlim_t room) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  long pages = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return false;
  const bool read = std::fscanf(statm, "%ld", &pages) == 1;
  std::fclose(statm);
  if (!read) return false;
  const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + room;
  const struct rlimit bound = {limit, limit};
  return ::setrlimit(RLIMIT_AS, &bound) == 0;
#else
  (void)room;
  return true;
#endif
}

}  // namespace testing
}  // namespace orvanta
