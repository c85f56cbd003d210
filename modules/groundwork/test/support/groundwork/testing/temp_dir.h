// Test support: a private temporary folder, removed with everything in it.
//
//   orvanta::testing::TempDir dir("rigconf");        // /tmp/rigconf_XXXXXX
//   const std::string path = dir.Write("a/b.json", "{}");
//   ... code under test reads path ...
//
// The folder is made with mkdtemp (mode 0700, a fresh name per object), so
// tests that run in parallel never share one.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace orvanta {
namespace testing {

class TempDir {
 public:
  /// Creates <temp dir>/<stem>_XXXXXX; a failure is a test failure.
  explicit TempDir(const std::string& stem = "orvanta_test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (stem + "_XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    EXPECT_FALSE(path_.empty()) << "cannot create a temporary folder for " << stem;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  /// The folder, without a trailing slash; empty when it could not be made.
  const std::string& path() const { return path_; }
  /// `relative` inside the folder.
  std::string File(const std::string& relative) const { return path_ + "/" + relative; }
  /// Writes `text` to `relative` inside the folder (creating parent folders)
  /// and returns the full path.
  std::string Write(const std::string& relative, const std::string& text) const {
    const std::filesystem::path path = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path.string();
  }

 private:
  std::string path_;
};

}  // namespace testing
}  // namespace orvanta
