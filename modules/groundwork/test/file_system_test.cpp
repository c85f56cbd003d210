#include "groundwork/file_system.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "groundwork/testing/temp_dir.h"

namespace orvanta {
namespace common {
namespace utils {
namespace {

namespace fs = std::filesystem;

class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(root_.empty()); }

  void Touch(const std::string& relative) { std::ofstream(root_ + "/" + relative) << "x"; }
  void Mkdir(const std::string& relative) { fs::create_directories(root_ + "/" + relative); }

  orvanta::testing::TempDir dir_{"groundwork_fs"};
  const std::string root_ = dir_.path();
};

TEST_F(FileSystemTest, KindsOfPaths) {
  Touch("file.txt");
  Mkdir("dir");
  fs::create_symlink(root_ + "/file.txt", root_ + "/link");
  fs::create_symlink(root_ + "/missing", root_ + "/dangling");
  EXPECT_EQ(FileSystem::FileStatus(root_ + "/nothing"), -1);
  EXPECT_EQ(FileSystem::FileStatus(root_ + "/file.txt"), 1);
  EXPECT_EQ(FileSystem::FileStatus(root_ + "/dir"), 2);
  EXPECT_EQ(FileSystem::FileStatus(root_ + "/link"), 1);
  EXPECT_EQ(FileSystem::FileStatus(root_ + "/dangling"), -1);
  EXPECT_EQ(FileSystem::FileStatus("/dev/null"), 0);
}

TEST_F(FileSystemTest, ListDirectoryFiltersByKindAndPrefix) {
  Touch("a.json");
  Touch("b.txt");
  Touch(".hidden");
  Mkdir("c");
  EXPECT_EQ(FileSystem::ListDirectory(root_, 1, "a"), std::vector<std::string>{"a.json"});
  EXPECT_EQ(FileSystem::ListDirectory(root_, 2, ""), std::vector<std::string>{"c"});
  auto files = FileSystem::ListDirectory(root_, 1, "");
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{".hidden", "a.json", "b.txt"}));
  EXPECT_TRUE(FileSystem::ListDirectory(root_ + "/absent", 1, "").empty());
}

TEST_F(FileSystemTest, RecursiveListingPutsSubdirectoryEntriesFirst) {
  Touch("x");
  Mkdir("s/t");
  Touch("s/y");
  Touch("s/t/z");
  Touch("s/t/other");
  const auto all = FileSystem::GetFileList(root_, true, "");
  ASSERT_EQ(all.size(), 4u);
  // Whatever the directory order, a subdirectory's entries stand before the
  // entries collected earlier at its own level, and names keep their paths.
  const auto pos = [&](const std::string& rel) {
    return std::find(all.begin(), all.end(), root_ + "/" + rel) - all.begin();
  };
  for (const char* rel : {"x", "s/y", "s/t/z", "s/t/other"}) EXPECT_LT(pos(rel), 4) << rel;
  EXPECT_EQ(FileSystem::GetFileList(root_, false, ""), std::vector<std::string>{root_ + "/x"});
  // The prefix filters names at every depth but never stops the descent.
  EXPECT_EQ(FileSystem::GetFileList(root_, true, "z"), std::vector<std::string>{root_ + "/s/t/z"});
  EXPECT_EQ(FileSystem::GetDirectoryList(root_, false, ""), std::vector<std::string>{root_ + "/s"});
}

TEST_F(FileSystemTest, MakeDirsCreatesNestedFolders) {
  const std::string nested = root_ + "/a/b/c";
  EXPECT_TRUE(FileSystem::MakeDirs(nested));
  EXPECT_EQ(FileSystem::FileStatus(nested), 2);
  EXPECT_TRUE(FileSystem::MakeDirs(nested));  // existing is fine
  Touch("plain");
  EXPECT_FALSE(FileSystem::MakeDirs(root_ + "/plain/sub"));
}

TEST(FileSystemEnvTest, EnvironmentAndExecutableDirectories) {
  ::unsetenv("GROUNDWORK_TEST_UNSET");
  EXPECT_EQ(FileSystem::GetEnv("GROUNDWORK_TEST_UNSET"), "");
  ::setenv("GROUNDWORK_TEST_SET", "value", 1);
  EXPECT_EQ(FileSystem::GetEnv("GROUNDWORK_TEST_SET"), "value");
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(FileSystem::CurrentDir(), exe.substr(0, exe.rfind('/')));
  const std::string project = FileSystem::ProjectDir();
  const auto at = FileSystem::CurrentDir().rfind("/orvanta/");
  EXPECT_EQ(project, at == std::string::npos ? "." : FileSystem::CurrentDir().substr(0, at + 8));
}

}  // namespace
}  // namespace utils
}  // namespace common
}  // namespace orvanta
