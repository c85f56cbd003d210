// Test support: a small tmpfs mounted on a fresh temporary folder, for
// tests of what a full disk does to a writer.
//
//   orvanta::testing::SmallTmpfs disk("dumper", "64k");
//   if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
//   ... write into disk.File("x.rec") until the file system is full ...
//
// Mounting needs root (CAP_SYS_ADMIN); without it the test says so and skips.
// The destructor unmounts (lazily, so an open file cannot keep it) and
// removes the folder.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "groundwork/testing/temp_dir.h"

namespace orvanta {
namespace testing {

class SmallTmpfs {
 public:
  /// `size` as the tmpfs option takes it: "64k", "1m", ...
  SmallTmpfs(const std::string& stem, const std::string& size) : dir_(stem) {
    if (dir_.path().empty()) {
      why_not_ = "no temporary folder to mount on";
      return;
    }
    const std::string options = "size=" + size + ",mode=0700";
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_not_ = "cannot mount a " + size + " tmpfs on " + dir_.path() + " (" + std::strerror(errno) +
                 "); a full disk cannot be made here without root";
    }
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  const std::string& path() const { return dir_.path(); }
  std::string File(const std::string& relative) const { return dir_.File(relative); }

 private:
  TempDir dir_;  // removed after the unmount
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace testing
}  // namespace orvanta
