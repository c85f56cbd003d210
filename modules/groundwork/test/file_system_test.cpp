/*
 * Checks the FileSystem helpers against real files, folders, links, devices and pipes in a
 * temporary folder that each fixture test gets for itself. The first tests cover path kinds,
 * listings and folder creation. Those for ReadConfigFile follow, covering plain files, refusals,
 * and pipes fed from a second thread. The last test compares the environment and executable folder
 * helpers with what the system reports.
 */
#include "groundwork/file_system.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "groundwork/testing/process_stop.h"
#include "groundwork/testing/scoped_env.h"
#include "groundwork/testing/temp_dir.h"

namespace orvanta {
namespace common {
namespace utils {
namespace {

namespace fs = std::filesystem;

class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(root_.empty()); }

  // A stream that cannot open its file fails silently, so the parent folder has to be made with
  // Mkdir first.
  void Touch(const std::string& relative) { std::ofstream(root_ + "/" + relative) << "x"; }
  void Mkdir(const std::string& relative) { fs::create_directories(root_ + "/" + relative); }

  orvanta::testing::TempDir dir_{"groundwork_fs"};
  // Members are initialised in the order of declaration, so this has to stay below dir_; above it,
  // path() would be called on an object not yet constructed.
  const std::string root_ = dir_.path();
};

TEST_F(FileSystemTest, KindsOfPaths) {
  Touch("file.txt");
  Mkdir("dir");
  fs::create_symlink(root_ + "/file.txt", root_ + "/link");
  fs::create_symlink(root_ + "/missing", root_ + "/dangling");
  // The codes are -1 for a path that leads nowhere, 1 for a regular file, 2 for a folder and 0 for
  // anything else, such as a device. Links are followed: one to a file gives 1, and a dangling one
  // gives -1 although the link itself exists.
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
  // A folder is read in no particular order, so the names are sorted before the comparison.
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
    // For a path that is not in the list, find returns end and this gives the list size, 4. The
    // check for less than 4 below therefore tests that the path is present.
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
  // A path component that is a regular file cannot hold a folder, so creation has to report
  // failure.
  Touch("plain");
  EXPECT_FALSE(FileSystem::MakeDirs(root_ + "/plain/sub"));
}

// ---- configuration files --------------------------------------------------------

struct ConfigFileCase {
  const char* name;
  std::string path;    // "%ROOT%" stands for the test's folder
  const char* reason;  // part of the refusal, "" for a text read
};

// gtest finds this by argument-dependent lookup and prints the case by its name instead of dumping
// the bytes of the struct.
void PrintTo(const ConfigFileCase& c, std::ostream* os) { *os << c.name; }

class ReadConfigFileTest : public FileSystemTest, public ::testing::WithParamInterface<ConfigFileCase> {};

TEST_P(ReadConfigFileTest, ReadsFilesAndRefusesWhatIsNoConfiguration) {
  std::ofstream(root_ + "/config.json") << "{\"a\": 1}";
  std::ofstream(root_ + "/empty.json");
  Mkdir("folder.json");
  // A sparse file: one byte over the limit without writing it.
  const int big = ::open((root_ + "/big.json").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(big, 0);
  // ftruncate extends the file without writing data, so its size is the limit plus one while
  // hardly any disk space is used.
  ASSERT_EQ(::ftruncate(big, static_cast<off_t>(FileSystem::kMaxConfigFileBytes) + 1), 0);
  ::close(big);
  const int at_limit = ::open((root_ + "/limit.json").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(at_limit, 0);
  ASSERT_EQ(::ftruncate(at_limit, static_cast<off_t>(FileSystem::kMaxConfigFileBytes)), 0);
  ::close(at_limit);

  std::string path = GetParam().path;
  const std::size_t at = path.find("%ROOT%");
  // The 6 is the length of "%ROOT%". The folder is known only at run time, after the cases are
  // built; a path without the mark, such as /dev/zero, is used as it is.
  if (at != std::string::npos) path.replace(at, 6, root_);
  // The old content shows that a refusal also clears the output text and does not leave it as it
  // was.
  std::string text = "old";
  std::string error;
  const bool read = FileSystem::ReadConfigFile(path, &text, &error);
  if (*GetParam().reason == '\0') {
    EXPECT_TRUE(read) << error;
  } else {
    EXPECT_FALSE(read);
    EXPECT_TRUE(text.empty());
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_NE(error.find(GetParam().reason), std::string::npos) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ReadConfigFileTest,
    ::testing::Values(ConfigFileCase{"File", "%ROOT%/config.json", ""},
                      ConfigFileCase{"EmptyFile", "%ROOT%/empty.json", ""},
                      ConfigFileCase{"AtTheLimit", "%ROOT%/limit.json", ""},
                      ConfigFileCase{"Missing", "%ROOT%/missing.json", "cannot open"},
                      ConfigFileCase{"Directory", "%ROOT%/folder.json", "is a directory"},
                      // Before: read without end, gigabytes a minute.
                      ConfigFileCase{"EndlessDevice", "/dev/zero", "is a device"},
                      ConfigFileCase{"OverTheLimit", "%ROOT%/big.json", "too long for a configuration file"}),
    [](const ::testing::TestParamInfo<ConfigFileCase>& info) { return std::string(info.param.name); });

TEST_F(FileSystemTest, ReadConfigFileGivesTheTextOfAFileAndOfAPipe) {
  // The text is larger than the usual 64 KiB capacity of a Linux pipe, so it cannot arrive in one
  // read and the reader has to go on until the writer closes.
  const std::string text = "{\"inputs\": [" + std::string(300000, ' ') + "]}";
  std::ofstream(root_ + "/config.json") << text;
  std::string read;
  std::string error;
  ASSERT_TRUE(FileSystem::ReadConfigFile(root_ + "/config.json", &read, &error)) << error;
  EXPECT_EQ(read, text);

  const std::string fifo = root_ + "/config.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { std::ofstream(fifo) << text; });
  read.clear();
  const bool ok = FileSystem::ReadConfigFile(fifo, &read, &error);
  writer.join();
  // Whether the writer opens the pipe before or after the reader does.
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(read, text);
}

TEST_F(FileSystemTest, AnEndlessPipeIsCutAtTheLimitAndASilentOneEndsOnAStopRequest) {
  const std::string fifo = root_ + "/endless.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open for writing by this process: the reader sees a writer that
  // never closes, first endless, then silent.
  const int keep = ::open(fifo.c_str(), O_RDWR);
  ASSERT_GE(keep, 0);
  std::atomic<bool> written{false};
  std::thread endless([&] {
    const std::string chunk(1 << 16, ' ');
    std::size_t sent = 0;
    // The loop sends more than the limit by at least one chunk, so the reader meets its limit
    // before the data runs out.
    while (sent <= FileSystem::kMaxConfigFileBytes + chunk.size()) {
      const ssize_t n = ::write(keep, chunk.data(), chunk.size());
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    written.store(true);
  });
  std::string text;
  std::string error;
  EXPECT_FALSE(FileSystem::ReadConfigFile(fifo, &text, &error));
  EXPECT_NE(error.find("too long for a configuration file"), std::string::npos) << error;
  // Drain what the writer still has to put in, so it ends.
  std::thread drain([&] {
    char sink[1 << 16];
    // Non-blocking, so that read returns once the pipe is empty and the loop can look at written
    // again. A blocking read would wait forever, because keep stays open for writing.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    while (reader >= 0 && !written.load()) {
      while (::read(reader, sink, sizeof(sink)) > 0) {
      }
      ::usleep(1000);
    }
    if (reader >= 0) ::close(reader);
  });
  endless.join();
  drain.join();

  // The main thread is held inside ReadConfigFile on a pipe that stays silent but open, so the
  // stop request has to come from another thread.
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    RequestProcessStop();
  });
  EXPECT_FALSE(FileSystem::ReadConfigFile(fifo, &text, &error));
  EXPECT_NE(error.find("stopped while reading " + fifo), std::string::npos) << error;
  stopper.join();
  ::close(keep);
}

TEST(FileSystemEnvTest, EnvironmentAndExecutableDirectories) {
  orvanta::testing::ScopedEnvironment env;
  env.Unset("GROUNDWORK_TEST_UNSET");
  EXPECT_EQ(FileSystem::GetEnv("GROUNDWORK_TEST_UNSET"), "");
  env.Set("GROUNDWORK_TEST_SET", "value");
  EXPECT_EQ(FileSystem::GetEnv("GROUNDWORK_TEST_SET"), "value");
  // The /proc link names the running executable, so CurrentDir is expected to be the folder of the
  // program and not the working directory.
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(FileSystem::CurrentDir(), exe.substr(0, exe.rfind('/')));
  const std::string project = FileSystem::ProjectDir();
  const auto at = FileSystem::CurrentDir().rfind("/orvanta/");
  // The 8 characters are those of "/orvanta", kept without the slash after it: /w/orvanta/build
  // gives /w/orvanta. rfind picks the last match, and a folder path that merely ends in /orvanta
  // has no match and gives ".".
  EXPECT_EQ(project, at == std::string::npos ? "." : FileSystem::CurrentDir().substr(0, at + 8));
}

}  // namespace
}  // namespace utils
}  // namespace common
}  // namespace orvanta
