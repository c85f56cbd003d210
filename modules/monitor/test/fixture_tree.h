// A temporary directory tree standing in for /proc, /sys and /etc; removed
// with everything in it when the fixture goes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "groundwork/testing/temp_dir.h"

namespace orvanta {
namespace monitor {
namespace testing {

class FixtureTree {
 public:
  FixtureTree() : dir_("monitor_fixture"), root_(dir_.path()) {}
  FixtureTree(const FixtureTree&) = delete;
  FixtureTree& operator=(const FixtureTree&) = delete;

  const std::string& root() const { return root_; }

  /// Writes `content` to root + `path` (an absolute path such as "/proc/stat").
  void Write(const std::string& path, const std::string& content) const {
    const std::filesystem::path full = root_ + path;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
  }
  void Remove(const std::string& path) const { std::filesystem::remove(root_ + path); }
  void MakeDir(const std::string& path) const { std::filesystem::create_directories(root_ + path); }

 private:
  orvanta::testing::TempDir dir_;
  const std::string root_;
};

}  // namespace testing
}  // namespace monitor
}  // namespace orvanta
