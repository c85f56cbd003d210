// The port video input: stamp lines, frame layout, seeking and the limits of
// one port.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "groundwork/file_system.h"
#include "groundwork/testing/address_space.h"
#include "groundwork/testing/log_capture.h"
#include "groundwork/testing/sigterm_child.h"
#include "replay_test_support.h"
#include "replayer/port_video_handler.h"

namespace orvanta {
namespace sensor {
namespace {

using testing::kBase;
using testing::kMs;
using testing::LogCapture;

// ---- stamp lines --------------------------------------------------------------

struct LineCase {
  // The text handed to the parser as it stands, without a line break at its end.
  const char* line;
  bool ok;
  // Expected value in nanoseconds. It is compared for accepted lines alone, so the 0 in the
  // refused rows has no meaning of its own.
  std::uint64_t stamp;
};

// GoogleTest finds this overload through the argument's namespace and prints the quoted line in a
// failure message. Without it the struct would be shown as raw bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << '"' << c.line << '"'; }

class VideoStampLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(VideoStampLineTest, TheLastIntegerIsTheStamp) {
  const LineCase& c = GetParam();
  std::uint64_t stamp = 0;
  // The result is checked before the value, because a refused line makes no promise about what is
  // left in the output variable.
  EXPECT_EQ(ParseVideoStampLine(c.line, &stamp), c.ok);
  if (c.ok) {
    EXPECT_EQ(stamp, c.stamp);
  }
}

// The rows fix the rules of a line. A value in microseconds is scaled to nanoseconds:
// 1625475842000000 becomes 1625475842000000000. Leading blanks and a separator other than a comma
// are accepted. A lone 42 is too small to be a stamp, a word before the integer spoils the line
// even though a good stamp follows, and a number beyond 64 bits is refused instead of wrapping
// around.
INSTANTIATE_TEST_SUITE_P(Table, VideoStampLineTest,
                         ::testing::Values(LineCase{"0, 1625475842000000000", true, 1625475842000000000ULL},
                                           LineCase{"1, 1625475842100000000", true, 1625475842100000000ULL},
                                           LineCase{"1625475842000000", true, 1625475842000000000ULL},  // us
                                           LineCase{"  7 ; 1625475842500000", true, 1625475842500000000ULL},
                                           LineCase{"42", false, 0},
                                           LineCase{"", false, 0},
                                           LineCase{"abc 1625475842000000000", false, 0},
                                           LineCase{"3, 99999999999999999999999", false, 0}));

// ---- videos ---------------------------------------------------------------------

/// Writes `frames` solid frames of `width` x `height`; frame k has the grey
/// level 40 * k + 20.
void WriteVideo(const std::string& path, int width, int height, int frames) {
  // The frame rate of 10 has no part in the expected stamps, which come from the text file.
  // cv::Size takes the width first, while the cv::Mat below takes its rows, that is the height,
  // first.
  cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0, cv::Size(width, height));
  // A fatal assertion returns from this helper alone, so the calling test goes on and fails later
  // on the video it lacks.
  ASSERT_TRUE(writer.isOpened()) << path;
  for (int k = 0; k < frames; ++k) {
    // Levels are 40 apart (20, 60, 100, 140), so a tolerance of 6 still tells neighbouring frames
    // apart. From k = 6 on the level would be 260, beyond what a byte holds, so longer videos need
    // another formula.
    writer.write(cv::Mat(height, width, CV_8UC3, cv::Scalar::all(40 * k + 20)));
  }
}

void WriteStamps(const std::string& path, const std::vector<std::uint64_t>& offsets) {
  std::ofstream out(path);
  // Offsets {0, 100 * kMs} give the lines "0, 1600000000000000000" and "1, 1600000000100000000".
  // The stream closes when the function returns, so the file is complete before a handler opens
  // it.
  for (std::size_t k = 0; k < offsets.size(); ++k) out << k << ", " << kBase + offsets[k] << "\n";
}

class PortVideoHandlerTest : public ::testing::Test {
 protected:
  // Protected, since the test bodies are subclasses of the fixture. GoogleTest builds a new
  // fixture object for each test, so file names such as a.avi can be used again without clashing.
  record_test::TempDir dir_{"video_handler"};
};

TEST_F(PortVideoHandlerTest, NodesCarryTheStampAndOneFrameOfEveryVideoBackToBack) {
  // The two videos differ in size and neither is square, so swapped dimensions or a wrong offset
  // to the second frame show up in the checks below.
  WriteVideo(dir_.File("a.avi"), 64, 48, 3);
  WriteVideo(dir_.File("b.avi"), 32, 16, 3);
  WriteStamps(dir_.File("ts.txt"), {0, 100 * kMs, 200 * kMs});
  PortVideoHandler handler("8", {dir_.File("a.avi"), dir_.File("b.avi")}, dir_.File("ts.txt"), {"front", "rear"});
  ASSERT_EQ(handler.Open(), 0);
  // 8 bytes of stamp, then 64 * 48 * 3 = 9216 and 32 * 16 * 3 = 1536 bytes of pixels, 10760 in
  // all.
  EXPECT_EQ(handler.data_capacity(), 8u + 64 * 48 * 3 + 32 * 16 * 3);
  std::vector<Any> attrs;
  ASSERT_EQ(handler.GetTopicAttr(&attrs), 0);
  const auto* attr = AnyCast<PortVideoTopicAttr>(attrs.at(0));
  // A cast to a type that the attribute does not hold is expected to show as a null pointer, so
  // this must stop the test before the fields are read.
  ASSERT_NE(attr, nullptr);
  EXPECT_EQ(attr->name, "8");
  EXPECT_EQ(attr->camera_names, (std::vector<std::string>{"front", "rear"}));
  ASSERT_EQ(attr->image_configs.size(), 2u);
  EXPECT_EQ(attr->image_configs[0].height, 48);
  EXPECT_EQ(attr->image_configs[0].width, 64);
  EXPECT_EQ(attr->image_configs[1].height, 16);
  EXPECT_EQ(attr->image_configs[1].width, 32);

  for (int k = 0; k < 3; ++k) {
    ReplayNodePtr node;
    bool end = false;
    ASSERT_EQ(handler.GetNextNode(&node, &end), 0);
    ASSERT_TRUE(node) << k;
    const RawData& raw = node->data->raw_data;
    EXPECT_EQ(node->data->topic, "8");
    EXPECT_EQ(raw.timestamp, kBase + static_cast<std::uint64_t>(k) * 100 * kMs);
    EXPECT_EQ(raw.size, handler.data_capacity());
    std::uint64_t stamp = 0;
    // The stamp also stands at the front of the payload, in the byte order of the machine. It is
    // copied out because a byte buffer need not be aligned for a 64-bit read.
    std::memcpy(&stamp, raw.data, sizeof(stamp));
    EXPECT_EQ(stamp, raw.timestamp);
    // Lossy coding: the grey level is near the one written.
    EXPECT_NEAR(raw.data[8], 40 * k + 20, 6) << k;
    // The second video's frame starts at 8 + 9216 = 9224, directly behind the first one's pixels.
    // Finding the same level k there shows that both videos advance together.
    EXPECT_NEAR(raw.data[8 + 64 * 48 * 3], 40 * k + 20, 6) << k;
  }
  ReplayNodePtr node;
  bool end = false;
  // Running out of stamp lines is no error: the fourth call still returns 0 and reports the end
  // through the flag.
  ASSERT_EQ(handler.GetNextNode(&node, &end), 0);
  EXPECT_TRUE(end);
}

TEST_F(PortVideoHandlerTest, SeekToOneSecondLandsOnTheFirstFrameOneSecondAfterTheFirst) {
  WriteVideo(dir_.File("a.avi"), 32, 16, 4);
  WriteStamps(dir_.File("ts.txt"), {0, 500 * kMs, 1000 * kMs, 1500 * kMs});
  PortVideoHandler handler("cam", {dir_.File("a.avi")}, dir_.File("ts.txt"), {"0"});
  ASSERT_EQ(handler.Open(), 0);
  std::uint64_t first = 0;
  // Looking at the first stamp must not count as reading, or the seek that follows would be
  // refused.
  ASSERT_EQ(handler.PeekFirstStamp(&first), 0);
  EXPECT_EQ(first, kBase);
  // The target is counted from the first stamp, not from zero: kBase + 1 s. Offsets 0 and 500 ms
  // lie before it, and the line at exactly 1000 ms already meets it.
  ASSERT_EQ(handler.SeekToSec(1), 0);
  ReplayNodePtr node;
  bool end = false;
  ASSERT_EQ(handler.GetNextNode(&node, &end), 0);
  ASSERT_TRUE(node);
  // Stamp and picture must move together. Skipping two lines has to skip two frames as well,
  // giving level 100; a seek that moved through the stamps alone would still deliver frame 0 with
  // level 20.
  EXPECT_EQ(node->data->raw_data.timestamp, kBase + 1000 * kMs);  // the third line
  EXPECT_NEAR(node->data->raw_data.data[8], 40 * 2 + 20, 6);     // frame 2
  EXPECT_EQ(handler.SeekToSec(1), AD_STATUS_INTERNAL_ERROR);     // reading began
}

TEST_F(PortVideoHandlerTest, SeekPastTheLastStampReportsTheEnd) {
  WriteVideo(dir_.File("a.avi"), 32, 16, 2);
  WriteStamps(dir_.File("ts.txt"), {0, 500 * kMs});
  PortVideoHandler handler("cam", {dir_.File("a.avi")}, dir_.File("ts.txt"), {"0"});
  ASSERT_EQ(handler.Open(), 0);
  // The last stamp lies 0.5 s after the first, so no line meets the target. The seek itself
  // reports this, with a status that differs from the one for a seek refused outright.
  EXPECT_EQ(handler.SeekToSec(5), AD_STATUS_REACH_END_OF_FILE);
}

TEST_F(PortVideoHandlerTest, AStampLineMoreThanTheVideoHasFramesEndsTheInput) {
  WriteVideo(dir_.File("a.avi"), 32, 16, 1);
  WriteStamps(dir_.File("ts.txt"), {0, 100 * kMs});
  PortVideoHandler handler("cam", {dir_.File("a.avi")}, dir_.File("ts.txt"), {"0"});
  ASSERT_EQ(handler.Open(), 0);
  ReplayNodePtr node;
  bool end = false;
  ASSERT_EQ(handler.GetNextNode(&node, &end), 0);
  ASSERT_TRUE(node);
  // The variable still holds the first node here, so the handler has to empty it when it reports
  // the end; the last check of this test depends on that.
  ASSERT_EQ(handler.GetNextNode(&node, &end), 0);
  EXPECT_TRUE(end);
  EXPECT_FALSE(node);
}

TEST_F(PortVideoHandlerTest, WithoutVideosANodeCarriesItsStampAlone) {
  WriteStamps(dir_.File("ts.txt"), {0});
  // With no videos the camera list has to be empty too, since the two counts must match.
  PortVideoHandler handler("cam", {}, dir_.File("ts.txt"), {});
  ASSERT_EQ(handler.Open(), 0);
  ReplayNodePtr node;
  bool end = false;
  ASSERT_EQ(handler.GetNextNode(&node, &end), 0);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->data->raw_data.size, 8u);
}

struct OpenCase {
  // Also becomes the suffix of the test's name, so it must be unique in the table and consist of
  // letters, digits or underscores.
  const char* name;
  // How many times the same one-frame video is listed; the count matters here, not the contents.
  int videos;
  int cameras;
  // False leaves the stamp file unwritten, while the handler is still given its path.
  bool stamps;
  adStatus_t status;
  const char* line;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

// Deriving from the plain fixture keeps its temporary directory and adds the parameter.
class PortVideoOpenTest : public PortVideoHandlerTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(PortVideoOpenTest, RefusesWhatAPortCannotCarry) {
  const OpenCase& c = GetParam();
  // The video is written in each case, so a refusal comes from the counts or from the stamp file,
  // not from an unreadable video.
  WriteVideo(dir_.File("a.avi"), 16, 16, 1);
  if (c.stamps) WriteStamps(dir_.File("ts.txt"), {0});
  std::vector<std::string> videos(static_cast<std::size_t>(c.videos), dir_.File("a.avi"));
  std::vector<std::string> cameras;
  for (int i = 0; i < c.cameras; ++i) cameras.push_back(std::to_string(i));
  // Must exist before Open() runs, or the line that gives the reason would not be caught.
  LogCapture capture;
  PortVideoHandler handler("cam", videos, dir_.File("ts.txt"), cameras);
  EXPECT_EQ(handler.Open(), c.status);
  EXPECT_TRUE(capture.Contains(c.line));
  // A refused open leaves the handler unusable: it does not report ready, and a seek fails instead
  // of touching input that was not set up.
  EXPECT_FALSE(handler.is_ready());
  EXPECT_EQ(handler.SeekToSec(1), AD_STATUS_INTERNAL_ERROR);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PortVideoOpenTest,
    ::testing::Values(OpenCase{"FiveVideos", 5, 5, true, AD_STATUS_INTERNAL_ERROR, "Video size overflow!"},
                      OpenCase{"NamesDoNotMatch", 3, 2, true, AD_STATUS_INTERNAL_ERROR, "video size not match!"},
                      OpenCase{"NoStampFile", 1, 1, false, AD_STATUS_FILE_NOT_FOUND, "Cannot open timestamp file"}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

// A stamp file that is no regular file is refused at once, naming it and its
// kind: a pipe held the open beyond a SIGTERM, /dev/zero was read without
// end, a directory replayed nothing and ended well. A line longer than any
// stamp line (here a hole of 1 GiB without a line break) ends the input as
// damage, saying where, instead of being read whole. Each case runs in a
// child that the SIGTERM sent as it starts must let end, with an address
// space of 512 MiB more than it holds (not under the sanitizers).
struct StampFileCase {
  const char* name;
  // An empty result means that the file could not be prepared, which stops the test before a child
  // is started.
  std::function<std::string(const record_test::TempDir&)> make;  ///< the stamp file's path
  adStatus_t open_status;
  // An empty text marks an intact file: the input must then end without any damage reported.
  const char* said;  ///< follows the path in the log (and, for damage, in damage())
  // Nodes delivered before the end. For a damaged file these are the stamps in front of the bad
  // line.
  std::size_t nodes;
};
void PrintTo(const StampFileCase& c, std::ostream* os) { *os << c.name; }

class StampFileTest : public PortVideoHandlerTest, public ::testing::WithParamInterface<StampFileCase> {};

TEST_P(StampFileTest, IsRefusedOrEndsAsDamageNamingTheFile) {
  const StampFileCase& c = GetParam();
  const std::string path = c.make(dir_);
  ASSERT_FALSE(path.empty());
  // Failures recorded by assertions in a child process would not reach this one, so the body
  // answers with numbers that the check below explains.
  const int result = testing::RunThenTerminate(
      [&] {
        // Set inside the child, so the test program keeps its own limit. 512 MiB is half of the 1
        // GiB line, so a reader that gathered the whole line would run out of memory and end in
        // code 6.
        if (!testing::LimitAddressSpace(rlim_t{512} << 20)) return 10;
        try {
          LogCapture capture;
          PortVideoHandler handler("cam", {}, path, {});
          if (handler.Open() != c.open_status) return 1;
          if (c.open_status != AD_STATUS_SUCCESS) {
            // A refusal has to name the path together with its kind. The next line makes sure that
            // a path which does exist is not also reported as not found.
            if (!capture.Contains(path + c.said)) return 2;
            return capture.Contains("File not found") ? 3 : 0;
          }
          std::size_t nodes = 0;
          // The loop trusts the end flag alone and ignores the status, so damage must raise the
          // flag too. The node is declared anew in each round so that an earlier one is not
          // counted twice.
          for (bool end = false; !end;) {
            ReplayNodePtr node;
            handler.GetNextNode(&node, &end);
            if (node) ++nodes;
          }
          if (nodes != c.nodes) return 4;
          if (std::string(c.said).empty()) return handler.damage().empty() ? 0 : 7;
          if (!capture.Contains(path + c.said)) return 2;
          // Compared as a whole, unlike the log, which need only contain the text: damage() must
          // hold the prefix, the path and the reason, and nothing else.
          return handler.damage() == "stamp file " + path + c.said ? 0 : 5;
        } catch (const std::bad_alloc&) {
          return 6;
        }
      },
      60);
  EXPECT_EQ(result, 0) << "1: another status, 2: not named, 3: said to be not found, 4: other nodes, "
                          "5: no damage, 6: out of memory, 7: damage in an intact file, 10: no limit, -1: did not end";
}

INSTANTIATE_TEST_SUITE_P(
    Table, StampFileTest,
    ::testing::Values(
        StampFileCase{"Pipe",
                      [](const record_test::TempDir& dir) {
                        const std::string path = dir.File("ts.txt");
                        // Nobody opens this pipe for writing, so a plain blocking open for reading
                        // would wait without end.
                        return ::mkfifo(path.c_str(), 0600) == 0 ? path : std::string();
                      },
                      AD_STATUS_INVALID_ARGUMENTS, " is a pipe, not a regular file", 0},
        StampFileCase{"Device", [](const record_test::TempDir&) { return std::string("/dev/zero"); },
                      AD_STATUS_INVALID_ARGUMENTS, " is a device, not a regular file", 0},
        StampFileCase{"Directory", [](const record_test::TempDir& dir) { return dir.path(); },
                      AD_STATUS_INVALID_ARGUMENTS, " is a directory, not a regular file", 0},
        StampFileCase{"OverLongLine",
                      [](const record_test::TempDir& dir) {
                        const std::string path = dir.File("ts.txt");
                        WriteStamps(path, {0});
                        return ::truncate(path.c_str(), off_t{1} << 30) == 0 ? path : std::string();
                      },
                      AD_STATUS_SUCCESS, " is damaged at line 2: it is longer than 4096 bytes", 1},
        // A line without a stamp ended the input without a word, and the
        // frames after it were never replayed.
        StampFileCase{"HeaderLine",
                      [](const record_test::TempDir& dir) {
                        // The first line already stops the input, so no node comes out although
                        // two good stamps follow.
                        return dir.Write("ts.txt", "frame, stamp\n0, 1625475842000000000\n1, 1625475842100000000\n");
                      },
                      AD_STATUS_SUCCESS, " is damaged at line 1: it holds no stamp (\"frame, stamp\") and more lines follow",
                      0},
        StampFileCase{"BlankLineBetweenStamps",
                      [](const record_test::TempDir& dir) {
                        return dir.Write("ts.txt", "0, 1625475842000000000\n\n2, 1625475842200000000\n");
                      },
                      AD_STATUS_SUCCESS, " is damaged at line 2: it is blank and more lines follow", 1},
        StampFileCase{"SmallValueBetweenStamps",
                      [](const record_test::TempDir& dir) {
                        // 42 is an integer but too small for a stamp, as in the table of single
                        // lines, so the line counts as holding none.
                        return dir.Write("ts.txt", "0, 1625475842000000000\n1, 42\n2, 1625475842200000000\n");
                      },
                      AD_STATUS_SUCCESS, " is damaged at line 2: it holds no stamp (\"1, 42\") and more lines follow", 1},
        // The end of a file as a dumper leaves it: intact.
        StampFileCase{"BlankLinesAtTheEnd",
                      [](const record_test::TempDir& dir) {
                        // Lines of nothing but blanks or a carriage return do no harm when no
                        // stamp follows them; both stamps are delivered.
                        return dir.Write("ts.txt", "0, 1625475842000000000\n1, 1625475842100000000\n\n \r\n");
                      },
                      AD_STATUS_SUCCESS, "", 2},
        StampFileCase{"LastLineCutShort",
                      [](const record_test::TempDir& dir) {
                        // The last number was cut to 16254 and has no line break. Since nothing
                        // follows, this is taken as the end of the input and not as damage.
                        return dir.Write("ts.txt", "0, 1625475842000000000\n1, 1625475842100000000\n2, 16254");
                      },
                      AD_STATUS_SUCCESS, "", 2}),
    [](const ::testing::TestParamInfo<StampFileCase>& info) { return std::string(info.param.name); });

// A video that is no regular file is refused at once, naming it and its
// kind: a pipe held the start beyond SIGTERM, and a device or a directory
// went through the decoders' own tries before "Cannot open video file".
struct VideoFileCase {
  const char* name;
  std::function<std::string(const record_test::TempDir&)> make;  ///< the video's path
  // Follows the path in the log line, so it starts with a blank.
  const char* kind;
};
void PrintTo(const VideoFileCase& c, std::ostream* os) { *os << c.name; }

class VideoFileTest : public PortVideoHandlerTest, public ::testing::WithParamInterface<VideoFileCase> {};

TEST_P(VideoFileTest, IsRefusedAtOnceNamingItsKind) {
  const VideoFileCase& c = GetParam();
  // The stamp file is good, which leaves the video as the one cause for the refusal.
  WriteStamps(dir_.File("ts.txt"), {0});
  const std::string path = c.make(dir_);
  ASSERT_FALSE(path.empty());
  const int result = testing::RunThenTerminate(
      [&] {
        LogCapture capture;
        PortVideoHandler handler("cam", {path}, dir_.File("ts.txt"), {"0"});
        if (handler.Open() != AD_STATUS_INVALID_ARGUMENTS) return 1;
        // The path is expected twice, once as the video that was asked for and once in the reason,
        // as in "Cannot open video file P (P is a pipe, not a regular file)".
        if (!capture.Contains("Cannot open video file " + path + " (" + path + c.kind + ")")) return 2;
        return capture.Contains("File not found") ? 3 : 0;
      },
      30);
  EXPECT_EQ(result, 0) << "1: another status, 2: not named, 3: said to be not found, -1: did not end";
}

INSTANTIATE_TEST_SUITE_P(
    Table, VideoFileTest,
    ::testing::Values(VideoFileCase{"Pipe",
                                    [](const record_test::TempDir& dir) {
                                      const std::string path = dir.File("cam0.avi");
                                      return ::mkfifo(path.c_str(), 0600) == 0 ? path : std::string();
                                    },
                                    " is a pipe, not a regular file"},
                      VideoFileCase{"Device", [](const record_test::TempDir&) { return std::string("/dev/zero"); },
                                    " is a device, not a regular file"},
                      VideoFileCase{"Directory",
                                    [](const record_test::TempDir& dir) {
                                      const std::string path = dir.File("cam0.avi");
                                      // The directory bears the name of a video, so the refusal
                                      // has to come from the kind of file and not from its ending.
                                      return ::mkdir(path.c_str(), 0700) == 0 ? path : std::string();
                                    },
                                    " is a directory, not a regular file"}),
    [](const ::testing::TestParamInfo<VideoFileCase>& info) { return std::string(info.param.name); });

// A stop asked for (SIGTERM in the programs) ends a seek through the stamp
// file; once withdrawn, the seek runs.
TEST_F(PortVideoHandlerTest, AStopRequestEndsASeek) {
  // Without videos the seek has stamp lines alone to pass over, which keeps decoding out of this
  // test.
  WriteStamps(dir_.File("ts.txt"), {0, 500 * kMs, 1000 * kMs, 1500 * kMs});
  {
    PortVideoHandler handler("cam", {}, dir_.File("ts.txt"), {});
    ASSERT_EQ(handler.Open(), AD_STATUS_SUCCESS);
    common::utils::RequestProcessStop();
    // The request holds for the whole process, so the status is kept and the request withdrawn
    // before anything is checked. Left standing, it would also end the second seek below.
    const adStatus_t status = handler.SeekToSec(1);
    common::utils::ClearProcessStopRequest();
    EXPECT_EQ(status, AD_STATUS_INTERNAL_ERROR);
  }
  // A new handler starts at the first line, so its result does not depend on how far the
  // interrupted seek came.
  PortVideoHandler handler("cam", {}, dir_.File("ts.txt"), {});
  ASSERT_EQ(handler.Open(), AD_STATUS_SUCCESS);
  EXPECT_EQ(handler.SeekToSec(1), AD_STATUS_SUCCESS);
  ReplayNodePtr node;
  bool end = false;
  handler.GetNextNode(&node, &end);
  ASSERT_TRUE(node);
  // The seek passes 0 and 500 ms and stops at the third line, as it would had no stop been
  // requested.
  EXPECT_EQ(node->data->raw_data.timestamp, kBase + 1000 * kMs);
}

TEST_F(PortVideoHandlerTest, AMissingVideoIsRefused) {
  WriteStamps(dir_.File("ts.txt"), {0});
  LogCapture capture;
  PortVideoHandler handler("cam", {dir_.File("none.avi")}, dir_.File("ts.txt"), {"0"});
  // A path that does not exist has a status of its own, apart from the invalid-argument status for
  // a pipe, a device or a directory.
  EXPECT_EQ(handler.Open(), AD_STATUS_FILE_NOT_FOUND);
  EXPECT_TRUE(capture.Contains("Cannot open video file"));
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
