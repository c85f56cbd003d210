// Replay inputs and the file reader: record inputs, the configuration, the
// merge in stamp order, fillers across gaps, the replay window and the cut at
// the start second.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "common/shared_mem_ipc.h"
#include "devhub/replayer/replayer.h"

#include "devhub/testing/shm.h"
#include "groundwork/testing/address_space.h"
#include "groundwork/testing/json_text_cases.h"
#include "groundwork/testing/log_capture.h"
#include "groundwork/testing/sigterm_child.h"
#include "replay_test_support.h"
#include "replayer/file_reader.h"
#include "replayer/rec_file_handler.h"

namespace orvanta {
namespace sensor {
namespace {

using testing::kBase;
using testing::kMs;
using testing::kSec;
using testing::LogCapture;
using testing::Seen;

const char* const kStop = kReplayStopTopic;
const char* const kFill = kReplayFillerTopic;

// In a forked child: reads the recording of `config` from start second 1 with
// an address space of 1 GiB more than the child holds (not under the
// sanitizers). The child's exit code: 0 when it read `expected`, 1 when the
// reader did not open, 2 when it read anything else, 3 when an allocation
// failed, 10 when the limit could not be set.
int ReadFromSecondOneInLittleRoom(const std::string& config, const std::vector<Seen>& expected) {
  if (!testing::LimitAddressSpace(rlim_t{1} << 30)) return 10;
  try {
    FileReader reader(config, "", 1, 0, 0);
    if (reader.Open() != 0) return 1;
    return testing::ReadAllNodes(&reader) == expected ? 0 : 2;
  } catch (const std::bad_alloc&) {
    return 3;
  }
}

// ---- record input -----------------------------------------------------------

TEST(RecFileHandlerTest, NodesCarryEntriesWithSequenceIdsAndTheLargestEntrySizeAsCapacity) {
  record_test::TempDir dir("replay_input");
  const std::string path = dir.File("a.rec");
  record_test::WriteAll(path, record_test::BuildRecord({{1, 14, "can"}, {2, 1206, "lidar"}},
                                                       {{2, kBase, {1, 2, 3}}, {1, kBase + kMs, {4}}}));
  RecFileHandler handler(path);
  ASSERT_EQ(handler.Open(), 0);
  EXPECT_EQ(handler.data_capacity(), 1206u);
  std::vector<Any> attrs;
  ASSERT_EQ(handler.GetTopicAttr(&attrs), 0);
  ASSERT_EQ(attrs.size(), 2u);
  const auto* first = AnyCast<RecTopicAttr>(attrs[0]);
  const auto* second = AnyCast<RecTopicAttr>(attrs[1]);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->name, "can");
  EXPECT_EQ(first->entry_size, 14u);
  EXPECT_EQ(second->name, "lidar");
  EXPECT_EQ(second->entry_size, 1206u);
  EXPECT_EQ(handler.SeekToSec(0), 0);

  ReplayNodePtr node;
  bool end = false;
  ASSERT_EQ(handler.GetNextNode(&node, &end), 0);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->id, 0u);
  EXPECT_EQ(node->data->topic, "lidar");
  EXPECT_EQ(node->data->raw_data.size, 3u);
  EXPECT_EQ(node->data->raw_data.data[2], 3);  // the block holds the payload alone (ASan sees past it)
  ASSERT_EQ(handler.GetNextNode(&node, &end), 0);
  EXPECT_EQ(node->id, 1u);
  EXPECT_EQ(node->data->topic, "can");
  EXPECT_EQ(node->data->raw_data.timestamp, kBase + kMs);
  ASSERT_EQ(handler.GetNextNode(&node, &end), 0);
  EXPECT_TRUE(end);
  EXPECT_FALSE(node);
  EXPECT_EQ(handler.SeekToSec(5), AD_STATUS_INTERNAL_ERROR);  // reading began
}

TEST(RecFileHandlerTest, AnEntryLongerThanItsTopicEndsTheInputInsteadOfOverrunningTheBlock) {
  record_test::TempDir dir("replay_input");
  const std::string path = dir.File("a.rec");
  record_test::WriteAll(path, record_test::BuildRecord({{1, 4, "t"}}, {{1, kBase, {1, 2, 3, 4, 5, 6, 7, 8}}}));
  RecFileHandler handler(path);
  ASSERT_EQ(handler.Open(), 0);
  ReplayNodePtr node;
  bool end = false;
  ASSERT_EQ(handler.GetNextNode(&node, &end), 0);
  EXPECT_TRUE(end);
  EXPECT_FALSE(node);
}

// A header may declare any entry size up to 4,294,967,295 bytes; a node gets
// a block of its own payload's size, never of the declared one. The child's
// address space leaves no room for a block of the declared size.
TEST(RecFileHandlerTest, ADeclaredEntrySizeIsNotAllocatedForEveryEntry) {
  record_test::TempDir dir("replay_input");
  const std::string path = dir.File("a.rec");
  // 45 bytes: one topic declaring 4,294,967,295-byte entries, two 3-byte entries.
  record_test::WriteAll(
      path, record_test::BuildRecord({{1, 0xFFFFFFFFu, "t"}}, {{1, kBase, {1, 2, 3}}, {1, kBase + kSec, {4, 5, 6}}}));
  const std::string config = dir.Write("replay.json", testing::RecordConfig({path}));
  const pid_t child = testing::Fork([&] {
    // Start second 1: the file reader also peeks at the first stamp.
    return ReadFromSecondOneInLittleRoom(config, {{"t", kBase + kSec}, {kReplayStopTopic, 0}});
  });
  EXPECT_EQ(testing::Reap(child), 0);
}

// A sparse ".sec_index": a few bytes on disk, a count of seconds far beyond
// what the recording spans, beside a small recording or beside a sparse one
// of 3 GiB (the payload of its entry at 2 s, which the replay passes over, is
// a hole). The index costs no memory in proportion to the recording (the
// child's address space leaves no room for one offset per entry the
// recording could hold) and no read in which the SIGTERM sent as the child
// starts would wait: the child reads the replay and ends.
struct SparseIndexCase {
  const char* name;
  std::int32_t count;
  std::uint32_t hole;  ///< payload bytes of the entry at 2 s
};
void PrintTo(const SparseIndexCase& c, std::ostream* os) { *os << c.name; }

class SparseIndexTest : public ::testing::TestWithParam<SparseIndexCase> {};

TEST_P(SparseIndexTest, CostsNoMemoryInProportionToTheRecordingAndKeepsNoStopWaiting) {
  const SparseIndexCase& c = GetParam();
  record_test::TempDir dir("replay_input");
  const std::string path = dir.File("a.rec");
  // Entries at 0, 1, 2 and 3 s; the one at 2 s is written as its header only.
  record_test::Bytes head = record_test::BuildRecord({{1, 0xFFFFFFFFu, "t"}}, {{1, kBase, {0}}, {1, kBase + kSec, {1}}});
  const std::uint64_t at_two = head.size();
  head.push_back(1);
  record_test::Put<std::uint64_t>(&head, kBase + 2 * kSec);
  record_test::Put<std::uint32_t>(&head, c.hole);
  const std::uint64_t at_three = head.size() + c.hole;
  record_test::Bytes last{1};
  record_test::Put<std::uint64_t>(&last, kBase + 3 * kSec);
  record_test::Put<std::uint32_t>(&last, 1);
  last.push_back(3);
  record_test::WriteAll(path, head);
  {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, last.data(), last.size(), static_cast<off_t>(at_three)), static_cast<ssize_t>(last.size()));
    ::close(fd);
  }
  const std::string index = path + ".sec_index";
  record_test::WriteAll(index, record_test::BuildIndex(c.count, {13, 13 + 14, at_two, at_three}));
  ASSERT_EQ(::truncate(index.c_str(), static_cast<off_t>(4 + 8 * static_cast<std::uint64_t>(c.count))), 0);
  const std::string config = dir.Write("replay.json", testing::RecordConfig({path}));
  std::vector<Seen> expected = {{"t", kBase + kSec}, {"t", kBase + 2 * kSec}, {"t", kBase + 3 * kSec}, {kStop, 0}};
  if (c.hole > MAX_DATA_SIZE) expected.erase(expected.begin() + 1);  // more than a channel carries
  const int result = testing::RunThenTerminate([&] { return ReadFromSecondOneInLittleRoom(config, expected); }, 120);
  EXPECT_EQ(result, 0) << "1: did not open, 2: other nodes, 3: an allocation failed, -1: did not end";
}

INSTANTIATE_TEST_SUITE_P(Counts, SparseIndexTest,
                         ::testing::Values(SparseIndexCase{"TwoTo28BesideASmallRecording", std::int32_t{1} << 28, 1},
                                           SparseIndexCase{"TwoTo31BesideASmallRecording", 0x7FFFFFFF, 1},
                                           SparseIndexCase{"TwoTo31BesideA3GiBRecording", 0x7FFFFFFF, 3u << 30}),
                         [](const ::testing::TestParamInfo<SparseIndexCase>& info) {
                           return std::string(info.param.name);
                         });

// A recording or its index that is a pipe is refused at once, naming it and
// its kind: an open of a pipe without a writer waited for one, and a SIGTERM
// (handled, as the programs do, by asking for a stop) could not end it.
struct PipeInputCase {
  const char* name;
  bool recording_is_pipe;
  bool index_is_pipe;
  int open_status;
  const char* log_fragment;
};
void PrintTo(const PipeInputCase& c, std::ostream* os) { *os << c.name; }

class PipeInputTest : public ::testing::TestWithParam<PipeInputCase> {};

TEST_P(PipeInputTest, IsRefusedAtOnceSoThatSigtermEndsTheReplay) {
  const PipeInputCase& c = GetParam();
  record_test::TempDir dir("replay_input");
  const std::string path = dir.File("a.rec");
  if (c.recording_is_pipe) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  } else {
    record_test::WriteAll(path, testing::OneTopicRecord("t", {0, kSec, 2 * kSec}));
  }
  if (c.index_is_pipe) {
    ASSERT_EQ(::mkfifo((path + ".sec_index").c_str(), 0600), 0);
  }
  const std::string config = dir.Write("replay.json", testing::RecordConfig({path}));
  const int result = testing::RunThenTerminate(
      [&] {
        LogCapture capture;
        FileReader reader(config, "", 1, 0, 0);
        if (reader.Open() != c.open_status) return 1;
        if (!capture.Contains(path + c.log_fragment)) return 2;
        // A pipe that is there is no file not found.
        if (capture.Contains("File not found")) return 3;
        return 0;
      },
      30);
  EXPECT_EQ(result, 0) << "1: another status, 2: not named, 3: said to be not found, -1: did not end";
}

INSTANTIATE_TEST_SUITE_P(Table, PipeInputTest,
                         ::testing::Values(PipeInputCase{"Recording", true, false, AD_STATUS_INVALID_ARGUMENTS,
                                                         " is a pipe, not a regular file"},
                                           PipeInputCase{"Index", false, true, AD_STATUS_SUCCESS,
                                                         ".sec_index is a pipe, not a regular file"}),
                         [](const ::testing::TestParamInfo<PipeInputCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(RecFileHandlerTest, AnEntryLargerThanAChannelCarriesIsPassedOver) {
  record_test::TempDir dir("replay_input");
  const std::string path = dir.File("a.rec");
  record_test::WriteAll(path, record_test::BuildRecord(
                                  {{1, 2000000, "t"}},
                                  {{1, kBase, {1}},
                                   {1, kBase + kMs, record_test::Bytes(static_cast<std::size_t>(MAX_DATA_SIZE) + 1, 7)},
                                   {1, kBase + 2 * kMs, {3}}}));
  RecFileHandler handler(path);
  ASSERT_EQ(handler.Open(), 0);
  LogCapture capture;
  ReplayNodePtr node;
  bool end = false;
  ASSERT_EQ(handler.GetNextNode(&node, &end), 0);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->data->raw_data.timestamp, kBase);
  ASSERT_EQ(handler.GetNextNode(&node, &end), 0);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->data->raw_data.timestamp, kBase + 2 * kMs);
  EXPECT_EQ(node->data->raw_data.data[0], 3);
  EXPECT_TRUE(capture.Contains("of 1000001 bytes is more than a replay channel carries (1000000); passed over"));
  ASSERT_EQ(handler.GetNextNode(&node, &end), 0);
  EXPECT_TRUE(end);
  EXPECT_TRUE(handler.damage().empty());
}

// An input that stops on a damaged entry says which file, at which byte and
// what was wrong; the plain end of a file (also inside a last entry header)
// is no damage. Each file: a header of 13 bytes (topic "t", entry size 4),
// then a good 2-byte entry (bytes 13-27), then the damaged one at byte 28.
struct DamageCase {
  const char* name;
  record_test::Bytes tail;  ///< after the good entry
  const char* reason;       ///< "" for a plain end
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

record_test::Bytes EntryHeader(std::uint8_t id, std::uint32_t size) {
  record_test::Bytes out{id};
  record_test::Put<std::uint64_t>(&out, kBase + kMs);
  record_test::Put<std::uint32_t>(&out, size);
  return out;
}

class RecFileHandlerDamageTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(RecFileHandlerDamageTest, TheInputEndsAndSaysWhere) {
  record_test::TempDir dir("replay_input");
  const std::string path = dir.File("a.rec");
  record_test::Bytes file = record_test::BuildRecord({{1, 4, "t"}}, {{1, kBase, {1, 2}}});
  ASSERT_EQ(file.size(), 28u);
  file.insert(file.end(), GetParam().tail.begin(), GetParam().tail.end());
  record_test::WriteAll(path, file);
  const std::string config = dir.Write("replay.json", testing::RecordConfig({path}));
  FileReader reader(config, "", 0, 0, 0);
  ASSERT_EQ(reader.Open(), 0);
  const std::vector<Seen> expected = {{"t", kBase}, {kReplayStopTopic, 0}};
  EXPECT_EQ(testing::ReadAllNodes(&reader), expected);
  const std::vector<std::string> damage = reader.damage();
  if (*GetParam().reason == '\0') {
    EXPECT_TRUE(damage.empty()) << damage.front();
    return;
  }
  ASSERT_EQ(damage.size(), 1u);
  EXPECT_EQ(damage[0].rfind("record file " + path + " is damaged at byte 28: ", 0), 0u) << damage[0];
  EXPECT_NE(damage[0].find(GetParam().reason), std::string::npos) << damage[0];
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecFileHandlerDamageTest,
    ::testing::Values(DamageCase{"SizeOfTwoGigabytes", EntryHeader(1, 0x80000000u),
                                 "payload of 2147483648 bytes runs past the end of the file (0 bytes left)"},
                      DamageCase{"UnknownTopic", EntryHeader(7, 1), "invalid topic id: 7"},
                      DamageCase{"LongerThanDeclared",
                                 [] {
                                   auto bytes = EntryHeader(1, 5);
                                   bytes.insert(bytes.end(), {1, 2, 3, 4, 5});
                                   return bytes;
                                 }(),
                                 "an entry of 5 bytes, more than the largest entry size its header declares (4)"},
                      DamageCase{"CutPayload",
                                 [] {
                                   auto bytes = EntryHeader(1, 4);
                                   bytes.push_back(9);
                                   return bytes;
                                 }(),
                                 "runs past the end of the file (1 bytes left)"},
                      DamageCase{"CutEntryHeaderIsThePlainEnd", {1, 0, 0}, ""}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

TEST(RecFileHandlerTest, OpenReportsEmptyAndMissingFilesAndRefusesUseBeforeOpen) {
  record_test::TempDir dir("replay_input");
  const std::string empty = dir.Write("empty.rec", "");
  RecFileHandler empty_handler(empty);
  EXPECT_EQ(empty_handler.Open(), AD_STATUS_REACH_END_OF_FILE);
  EXPECT_FALSE(empty_handler.is_ready());
  RecFileHandler missing(dir.File("missing.rec"));
  EXPECT_EQ(missing.Open(), AD_STATUS_FILE_NOT_FOUND);
  TopicRawData data;
  bool end = true;
  EXPECT_EQ(missing.read_data(&data, &end), AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_TRUE(end);  // untouched
  EXPECT_EQ(missing.SeekToSec(1), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(missing.GetTopicAttr(nullptr), AD_STATUS_NULL_POINTER);
  EXPECT_EQ(missing.GetNextNode(nullptr, &end), AD_STATUS_NULL_POINTER);
  EXPECT_EQ(missing.Close(), 0);
}

// ---- configuration ---------------------------------------------------------

struct ConfigCase {
  const char* name;
  const char* text;
  const char* base_path;
  int status;
  std::uint32_t buffer_size;   ///< when accepted
  std::vector<std::string> paths;  ///< record paths, or the stamp path of a video input
};

void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class ReplayConfigTest : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ReplayConfigTest, ReadsWhatItTakesAndRefusesTheRest) {
  const ConfigCase& c = GetParam();
  ReplayInputConfig config;
  std::string error;
  EXPECT_EQ(static_cast<int>(ParseReplayInputConfig(c.text, c.base_path, &config, &error)), c.status) << error;
  if (c.status != 0) {
    EXPECT_FALSE(error.empty());
    return;
  }
  EXPECT_EQ(config.buffer_size, c.buffer_size);
  std::vector<std::string> paths;
  for (const auto& input : config.inputs) paths.push_back(input.video ? input.timestamp : input.filepath);
  EXPECT_EQ(paths, c.paths);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReplayConfigTest,
    ::testing::Values(
        ConfigCase{"Defaults", R"({"input_config": {"inputs": [{"filepath": "a.rec"}]}})", "", 0, 100, {"a.rec"}},
        ConfigCase{"BufferSize", R"({"buffer_config": {"buffer_size": 7}, "input_config": {"inputs": []}})", "", 0, 7,
                   {}},
        ConfigCase{"BufferSizeZero", R"({"buffer_config": {"buffer_size": 0}, "input_config": {"inputs": []}})", "",
                   -1, 0, {}},
        ConfigCase{"BufferSizeNegative", R"({"buffer_config": {"buffer_size": -3}, "input_config": {"inputs": []}})",
                   "", -1, 0, {}},
        ConfigCase{"BufferSizeText", R"({"buffer_config": {"buffer_size": "9"}, "input_config": {"inputs": []}})", "",
                   -1, 0, {}},
        ConfigCase{"BufferSizeNull",
                   R"({"buffer_config": {"buffer_size": null}, "input_config": {"inputs": []}})", "", -1, 0, {}},
        ConfigCase{"NoInputConfig", R"({"inputs": []})", "", -1, 0, {}},
        ConfigCase{"NoInputs", R"({"input_config": {}})", "", -1, 0, {}},
        ConfigCase{"InputsNotAnArray", R"({"input_config": {"inputs": 5}})", "", -1, 0, {}},
        ConfigCase{"NormalNeedsFilepath", R"({"input_config": {"inputs": [{"type": "NORMAL"}]}})", "", -1, 0, {}},
        ConfigCase{"NumericType", R"({"input_config": {"inputs": [{"type": 1, "filepath": "a.rec"}]}})", "",
                   -1, 0, {}},
        ConfigCase{"Video",
                   R"({"input_config": {"inputs": [{"type": "VIDEO", "port": "8", "timestamp": "t.txt", "videos": []}]}})",
                   "", 0, 100, {"t.txt"}},
        ConfigCase{"VideoNeedsCameraIdx",
                   R"({"input_config": {"inputs": [{"type": "VIDEO", "port": "8", "timestamp": "t.txt",
                       "videos": [{"filepath": "v.avi"}]}]}})",
                   "", -1, 0, {}},
        ConfigCase{"ConfiguredBase", R"({"input_config": {"base_path": "/rec", "inputs": [{"filepath": "a.rec"}]}})",
                   "", 0, 100, {"/rec/a.rec"}},
        ConfigCase{"EmptyConfiguredBase", R"({"input_config": {"base_path": "", "inputs": [{"filepath": "a.rec"}]}})",
                   "", 0, 100, {"/a.rec"}},
        ConfigCase{"ConstructorBaseWins",
                   R"({"input_config": {"base_path": "/rec", "inputs": [{"filepath": "a.rec"}, {"filepath": "/b.rec"}]}})",
                   "/data", 0, 100, {"/data/a.rec", "/data//b.rec"}},
        ConfigCase{"NotJson", R"({"input_config": )", "", -1, 0, {}},
        ConfigCase{"CommentsAreNotJson", "{\"input_config\": {\"inputs\": []}} // note", "", -1, 0, {}},
        ConfigCase{"OverlongNumber",
                   "{\"buffer_config\": {\"buffer_size\": 1.00000000000000000000000000000000000000000000000000000000000"
                   "00000000000000000000000000000000000000000000000000000000000000}, \"input_config\": {\"inputs\": []}}",
                   "", -1, 0, {}}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

/// ParseReplayInputConfig's outcome: "ok " and the first input's path, or
/// the error.
std::string ConfigOutcome(const std::string& text) {
  ReplayInputConfig config;
  std::string error;
  if (ParseReplayInputConfig(text, "", &config, &error) != AD_STATUS_SUCCESS) return error;
  return config.inputs.empty() ? "ok, no input" : "ok " + config.inputs[0].filepath;
}

TEST(ReplayConfigTextTest, StringsAreWholeWellFormedUtf8OrRefusedAtTheirOffset) {
  // Each case as a record path (a NUL escape cut the path short), and as a
  // member name before "filepath".
  const std::string failed = "JSON Parsing failed - ";
  for (const auto& c : orvanta::testing::JsonStringCases()) {
    const std::string as_value = R"({"input_config": {"inputs": [{"filepath": ")" + c.body + "\"}]}}";
    const std::string as_name = R"({"input_config": {"inputs": [{")" + c.body + R"(": 1, "filepath": "a.rec"}]}})";
    if (c.refusal.empty()) {
      EXPECT_EQ(ConfigOutcome(as_value), "ok " + c.value) << c.body;
      EXPECT_EQ(ConfigOutcome(as_name), "ok a.rec") << c.body;
    } else {
      const std::string refusal = "Json parse error: " + c.refusal.substr(failed.size());
      EXPECT_EQ(ConfigOutcome(as_value), refusal + std::to_string(43 + c.at)) << c.body;
      EXPECT_EQ(ConfigOutcome(as_name), refusal + std::to_string(31 + c.at)) << c.body;
    }
  }
}

TEST(ReplayConfigTextTest, EachRefusalNamesTheMemberAndWhatIsWrong) {
  const std::string record = R"({"input_config": {"inputs": [{"filepath": "a.rec"}]}})";
  const auto with_size = [](const std::string& size) {
    return R"({"buffer_config": {"buffer_size": )" + size + R"(}, "input_config": {"inputs": []}})";
  };
  const std::string size_refusal = "\"buffer_size\" must be a whole number of nodes from 1 to 4294967295, got ";
  const std::pair<std::string, std::string> cases[] = {
      // A misspelt type was taken for a video input and refused as one.
      {R"({"input_config": {"inputs": [{"type": "VIDOE", "filepath": "a.rec"}]}})",
       "input 0: \"type\" is \"VIDOE\"; it must be \"NORMAL\" (a record) or \"VIDEO\""},
      {R"({"input_config": {"inputs": [{"filepath": "a.rec"}, {"type": "normal", "filepath": "b.rec"}]}})",
       "input 1: \"type\" is \"normal\"; it must be \"NORMAL\" (a record) or \"VIDEO\""},
      // A path of another kind, or an empty one, was read as an empty path.
      {R"({"input_config": {"inputs": [{"filepath": 5}]}})",
       "input 0: \"filepath\" must be a path (a non-empty string), got 5"},
      {R"({"input_config": {"inputs": [{"filepath": ""}]}})",
       "input 0: \"filepath\" must be a path (a non-empty string), got \"\""},
      {R"({"input_config": {"inputs": [{"type": "VIDEO", "port": "8", "timestamp": "t.txt",
           "videos": [{"camera_idx": "0", "filepath": ["v.avi"]}]}]}})",
       "input 0: video 0: \"filepath\" must be a path (a non-empty string), got [\"v.avi\"]"},
      {R"({"input_config": {"inputs": [{"type": "VIDEO", "port": 8, "timestamp": "t.txt", "videos": []}]}})",
       "input 0: \"port\" must be a string, got 8"},
      {R"({"input_config": {"base_path": false, "inputs": []}})", "\"base_path\" must be a string, got false"},
      {R"({"input_config": {"inputs": {"filepath": "a.rec"}}})",
       "\"inputs\" must be an array, got {\"filepath\":\"a.rec\"}"},
      {R"({"input_config": {"inputs": ["a.rec"]}})", "input 0: an input must be an object, got \"a.rec\""},
      {R"({"input_config": []})", "\"input_config\" must be an object, got []"},
      // A fraction was read as its whole part, the other kinds as absent.
      {with_size("300.5"), size_refusal + "300.5"},
      {with_size("1e2"), size_refusal + "100.0"},
      {with_size("null"), size_refusal + "null"},
      {with_size("true"), size_refusal + "true"},
      {with_size("[300]"), size_refusal + "[300]"},
      {with_size("{}"), size_refusal + "{}"},
      {with_size("4294967296"), size_refusal + "4294967296"},
      {with_size("-9223372036854775808"), size_refusal + "-9223372036854775808"},
      // A byte order mark was an invalid value at offset 0.
      {"\xEF\xBB\xBF" + record,
       "Json parse error: byte order mark (EF BB BF) at offset 0: a JSON text starts without one"},
  };
  for (const auto& [text, refusal] : cases) EXPECT_EQ(ConfigOutcome(text), refusal) << text;
  EXPECT_EQ(ConfigOutcome(with_size("4294967295")), "ok, no input");
}

// A misspelt member was ignored without a word ("buffer_confg" gave a buffer
// of 100), an empty list of inputs played nothing, and a recording listed
// twice was replayed twice: the first two are said, naming the member and
// where, the last is refused. A configuration as the tools write it says
// nothing.
TEST(ReplayConfigTextTest, WhatNothingReadsIsSaidAndARecordingListedTwiceIsRefused) {
  const struct {
    const char* text;
    const char* outcome;               ///< "ok ..." or the refusal
    std::vector<std::string> warnings;  ///< when accepted
  } cases[] = {
      {R"({"buffer_config": {"buffer_size": 5}, "input_config": {"base_path": "/r", "inputs": [
           {"type": "NORMAL", "filepath": "a.rec"}, {"filepath": "b.rec"},
           {"type": "VIDEO", "port": "8", "timestamp": "t.txt", "videos": [{"camera_idx": "0", "filepath": "v.avi"}]}]}})",
       "ok /r/a.rec", {}},
      {R"({"buffer_confg": {"buffer_size": 5}, "input_config": {"inputs": [{"filepath": "a.rec"}]}})", "ok a.rec",
       {"member \"buffer_confg\" is not read (the members read here: \"buffer_config\", \"input_config\"); its "
        "value is not used"}},
      {R"({"buffer_config": {"buffer_sise": 5}, "input_config": {"inputs": [{"filepath": "a.rec"}]}})", "ok a.rec",
       {"\"buffer_config\": member \"buffer_sise\" is not read (the members read here: \"buffer_size\"); its value "
        "is not used"}},
      {R"({"input_config": {"basepath": "/r", "inputs": [{"filepath": "a.rec"}]}})", "ok a.rec",
       {"\"input_config\": member \"basepath\" is not read (the members read here: \"base_path\", \"inputs\"); its "
        "value is not used"}},
      {R"({"input_config": {"inputs": [{"filepath": "a.rec"}, {"filepath": "b.rec", "filepth": "c.rec"}]}})",
       "ok a.rec",
       {"input 1: member \"filepth\" is not read (the members read here: \"type\", \"filepath\"); its value is not "
        "used"}},
      {R"({"input_config": {"inputs": [{"type": "VIDEO", "port": "8", "timestamp": "t.txt",
           "videos": [{"camera_idx": "0", "filepath": "v.avi", "file": "w.avi"}]}]}})",
       "ok ",
       {"input 0: video 0: member \"file\" is not read (the members read here: \"camera_idx\", \"filepath\"); its "
        "value is not used"}},
      {R"({"input_config": {"inputs": []}})", "ok, no input", {"\"inputs\" is empty: the replay plays nothing"}},
      {R"({"input_config": {"inputs": [{"filepath": "a.rec"}, {"filepath": "b.rec"}, {"filepath": "a.rec"}]}})",
       "input 2: recording a.rec is already input 0; each recording is listed once", {}},
      {R"({"input_config": {"base_path": "/r", "inputs": [{"filepath": "a.rec"}, {"type": "NORMAL", "filepath": "a.rec"}]}})",
       "input 1: recording /r/a.rec is already input 0; each recording is listed once", {}},
  };
  for (const auto& c : cases) {
    ReplayInputConfig config;
    std::string error;
    EXPECT_EQ(ConfigOutcome(c.text), c.outcome) << c.text;
    if (ParseReplayInputConfig(c.text, "", &config, &error) == AD_STATUS_SUCCESS) {
      EXPECT_EQ(config.warnings, c.warnings) << c.text;
    }
  }
}

TEST(ReplayConfigTextTest, AMemberNamedTwiceIsRefusedNamingItAndWhere) {
  // The last of the two was taken.
  EXPECT_EQ(ConfigOutcome(R"({"input_config": {"inputs": [{"filepath": "a.rec", "filepath": "b.rec"}]}})"),
            "Json parse error: duplicate member \"filepath\" at offset 51");
  const std::string failed = "JSON Parsing failed - ";
  for (const auto& c : orvanta::testing::JsonDuplicateCases()) {
    EXPECT_EQ(ConfigOutcome(c.text), "Json parse error: " + orvanta::testing::JsonDuplicateRefusal(c).substr(failed.size()))
        << c.text;
  }
}

TEST(ReplayConfigTextTest, ADocumentFollowedByANulAndAnythingIsRefusedAtTheNul) {
  const std::string document = R"({"input_config": {"inputs": [{"filepath": "a.rec"}]}})";
  ASSERT_EQ(ConfigOutcome(document), "ok a.rec");
  const std::string refusal = "Json parse error: " + orvanta::testing::kJsonTrailingRefusal.substr(
                                                         std::string("JSON Parsing failed - ").size());
  for (const auto& c : orvanta::testing::JsonTailCases()) {
    EXPECT_EQ(ConfigOutcome(document + c.tail), refusal + std::to_string(document.size() + c.at))
        << c.tail.substr(0, 20);
  }
}

// ---- file reader --------------------------------------------------------------

class FileReaderTest : public ::testing::Test {
 protected:
  /// Writes one record file per topic (offsets in ns after kBase) and a
  /// configuration naming them in order.
  std::string Setup(const std::vector<std::pair<std::string, std::vector<std::uint64_t>>>& inputs,
                    const std::string& buffer_config = "") {
    std::vector<std::string> files;
    for (const auto& input : inputs) {
      const std::string path = dir_.File(input.first + ".rec");
      record_test::WriteAll(path, testing::OneTopicRecord(input.first, input.second));
      files.push_back(path);
    }
    return dir_.Write("replay.json", testing::RecordConfig(files, buffer_config));
  }

  record_test::TempDir dir_{"file_reader"};
};

TEST_F(FileReaderTest, AConfigurationThatIsThereButRefusedIsNotAFileNotFound) {
  const struct {
    const char* name;
    std::string path;
    int status;
    const char* status_text;
  } cases[] = {
      {"missing", dir_.File("absent.json"), AD_STATUS_FILE_NOT_FOUND, "File not found"},
      {"directory", dir_.path(), AD_STATUS_INVALID_ARGUMENTS, "Invalid arguments"},
      {"device", "/dev/null", AD_STATUS_INVALID_ARGUMENTS, "Invalid arguments"},
  };
  for (const auto& c : cases) {
    LogCapture capture;
    FileReader reader(c.path, "", 0, 0, 0);
    EXPECT_EQ(reader.Open(), c.status) << c.name;
    bool named = false;
    for (const auto& line : capture.Lines()) {
      named = named || line.text.find(c.status_text) != std::string::npos;
      if (c.status != AD_STATUS_FILE_NOT_FOUND) {
        EXPECT_EQ(line.text.find("File not found"), std::string::npos) << c.name << ": " << line.text;
      }
    }
    EXPECT_TRUE(named) << c.name;
  }
}

TEST_F(FileReaderTest, MergesInStampOrderAndTiesGoToTheEarlierInput) {
  const std::string config = Setup({{"a", {0, kSec, 2 * kSec}}, {"b", {0, 1500 * kMs, 2 * kSec}}});
  FileReader reader(config, "", 0, 0, 0);
  ASSERT_EQ(reader.Open(), 0);
  const std::vector<Seen> expected = {{"a", kBase},
                                      {"b", kBase},
                                      {"a", kBase + kSec},
                                      {"b", kBase + 1500 * kMs},
                                      {"a", kBase + 2 * kSec},
                                      {"b", kBase + 2 * kSec},
                                      {kStop, 0}};
  EXPECT_EQ(testing::ReadAllNodes(&reader), expected);
  EXPECT_FALSE(reader.running());
}

TEST_F(FileReaderTest, FillersAtTheSmoothingStepBridgeAGap) {
  const std::string config = Setup({{"a", {1 * kSec, 1500 * kMs, 4 * kSec}}});
  FileReader reader(config, "", 0, 0, kSec);
  ASSERT_EQ(reader.Open(), 0);
  const std::vector<Seen> expected = {{"a", kBase + kSec},        {"a", kBase + 1500 * kMs},
                                      {kFill, kBase + 2500 * kMs}, {kFill, kBase + 3500 * kMs},
                                      {"a", kBase + 4 * kSec},     {kStop, 0}};
  EXPECT_EQ(testing::ReadAllNodes(&reader), expected);
}

TEST_F(FileReaderTest, StampsGoingBackInsideAnInputAreCommittedWithoutFillers) {
  const std::string config = Setup({{"a", {2 * kSec, kSec, 5 * kSec}}});
  FileReader reader(config, "", 0, 0, kSec);
  ASSERT_EQ(reader.Open(), 0);
  // The fillers after it continue from the replay time (2 s), which the
  // stamp going back did not move.
  const std::vector<Seen> expected = {{"a", kBase + 2 * kSec},   {"a", kBase + kSec},     {kFill, kBase + 3 * kSec},
                                      {kFill, kBase + 4 * kSec}, {"a", kBase + 5 * kSec}, {kStop, 0}};
  EXPECT_EQ(testing::ReadAllNodes(&reader), expected);
}

struct WindowCase {
  const char* name;
  std::vector<std::uint64_t> offsets;
  std::uint32_t start_sec;
  std::uint32_t duration_sec;
  std::uint64_t smooth_ns;
  std::vector<Seen> expected;  ///< stamps relative to kBase (stop node: 0)
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class FileReaderWindowTest : public FileReaderTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(FileReaderWindowTest, TheWindowRunsFromItsFirstNodeForTheDurationAndNothingPastItIsSent) {
  const WindowCase& c = GetParam();
  const std::string config = Setup({{"a", c.offsets}});
  FileReader reader(config, "", c.start_sec, c.duration_sec, c.smooth_ns);
  ASSERT_EQ(reader.Open(), 0);
  std::vector<Seen> expected;
  for (const Seen& seen : c.expected) expected.push_back({seen.topic, seen.topic == kStop ? 0 : kBase + seen.stamp});
  EXPECT_EQ(testing::ReadAllNodes(&reader), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FileReaderWindowTest,
    ::testing::Values(
        WindowCase{"Everything", {0, kSec, 2 * kSec}, 0, 0, 0, {{"a", 0}, {"a", kSec}, {"a", 2 * kSec}, {kStop, 0}}},
        WindowCase{"DurationTwo",
                   {0, kSec, 2 * kSec, 3 * kSec, 4 * kSec},
                   0,
                   2,
                   0,
                   {{"a", 0}, {"a", kSec}, {"a", 2 * kSec}, {kStop, 0}}},
        // The end is the first node plus the duration: the start second is
        // not added twice.
        WindowCase{"StartOneDurationTwo",
                   {0, kSec, 2 * kSec, 3 * kSec, 4 * kSec},
                   1,
                   2,
                   0,
                   {{"a", kSec}, {"a", 2 * kSec}, {"a", 3 * kSec}, {kStop, 0}}},
        WindowCase{"StartThree",
                   {0, kSec, 2 * kSec, 3 * kSec, 4 * kSec},
                   3,
                   0,
                   0,
                   {{"a", 3 * kSec}, {"a", 4 * kSec}, {kStop, 0}}},
        WindowCase{"StartBetweenNodes",
                   {0, 500 * kMs, 1500 * kMs, 2500 * kMs},
                   1,
                   0,
                   0,
                   {{"a", 1500 * kMs}, {"a", 2500 * kMs}, {kStop, 0}}},
        // Neither the node at 5 s nor a filler past the end is committed.
        WindowCase{
            "GapPastTheEnd", {0, kSec, 5 * kSec}, 0, 2, kSec, {{"a", 0}, {"a", kSec}, {kFill, 2 * kSec}, {kStop, 0}}},
        // A stamp 10 s back does not move the replay time: the node after
        // it needs no fillers, where the window's end would have allowed
        // them all the way from the stamp that went back.
        WindowCase{"StampGoingBackBringsNoFillers",
                   {10 * kSec, 0, 10500 * kMs},
                   0,
                   8,
                   kSec,
                   {{"a", 10 * kSec}, {"a", 0}, {"a", 10500 * kMs}, {kStop, 0}}},
        // A gap the dispatcher does not wait out gets no fillers either.
        WindowCase{"GapLongerThanPacedGetsNoFillers",
                   {0, kMaxPacedGapNs + kSec},
                   0,
                   0,
                   kSec,
                   {{"a", 0}, {"a", kMaxPacedGapNs + kSec}, {kStop, 0}}}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

TEST_F(FileReaderTest, AStartSecondWhoseIndexOffsetPointsIntoAnEntryIsFoundByScanning) {
  const std::string config = Setup({{"a", {0, kSec, 2 * kSec}}});
  // Each entry: 13 + 4 bytes after a 13-byte header. The offset of second 1
  // lands 5 bytes into the second entry.
  record_test::WriteAll(dir_.File("a.rec.sec_index"), record_test::BuildIndex(2, {13, 13 + 17 + 5}));
  FileReader reader(config, "", 1, 0, 0);
  ASSERT_EQ(reader.Open(), 0);
  const std::vector<Seen> expected = {{"a", kBase + kSec}, {"a", kBase + 2 * kSec}, {kStop, 0}};
  EXPECT_EQ(testing::ReadAllNodes(&reader), expected);
  EXPECT_TRUE(reader.damage().empty());
}

// An index left beside a new recording by an earlier one that held 55
// entries in its first second: its offset for second 1 lands on the sixth
// entry of the new recording's second 1, which holds 50. The replay from
// second 1 hands on all 50, where it used to start at the sixth.
TEST_F(FileReaderTest, AStaleIndexOffsetOnALaterEntryOfTheStartSecondIsFoundByScanning) {
  std::vector<std::uint64_t> offsets;
  for (std::uint64_t i = 0; i < 100; ++i) offsets.push_back(i * 20 * kMs);
  const std::string config = Setup({{"a", offsets}});
  // Each entry: 13 + 4 bytes after a 13-byte header.
  record_test::WriteAll(dir_.File("a.rec.sec_index"), record_test::BuildIndex(2, {13, 13 + 17 * 55}));
  FileReader reader(config, "", 1, 0, 0);
  ASSERT_EQ(reader.Open(), 0);
  std::vector<Seen> expected;
  for (std::size_t i = 50; i < offsets.size(); ++i) expected.push_back({"a", kBase + offsets[i]});
  expected.push_back({kStop, 0});
  EXPECT_EQ(testing::ReadAllNodes(&reader), expected);
}

TEST_F(FileReaderTest, EveryInputIsCutAtTheSameInstant) {
  // b begins 2 s after a; start second 1 is 1 s after a's first node, so
  // nothing of b is cut.
  const std::string config = Setup({{"a", {0, kSec, 2 * kSec, 3 * kSec}}, {"b", {2 * kSec, 2500 * kMs, 3500 * kMs}}});
  FileReader reader(config, "", 1, 0, 0);
  ASSERT_EQ(reader.Open(), 0);
  const std::vector<Seen> expected = {{"a", kBase + kSec},         {"a", kBase + 2 * kSec}, {"b", kBase + 2 * kSec},
                                      {"b", kBase + 2500 * kMs},  {"a", kBase + 3 * kSec}, {"b", kBase + 3500 * kMs},
                                      {kStop, 0}};
  EXPECT_EQ(testing::ReadAllNodes(&reader), expected);
}

TEST_F(FileReaderTest, AStartPastTheEndIsRefusedWithEndOfFile) {
  const std::string config = Setup({{"a", {0, kSec, 2 * kSec}}});
  LogCapture capture;
  FileReader reader(config, "", 10, 0, 0);
  EXPECT_EQ(reader.Open(), AD_STATUS_REACH_END_OF_FILE);
  EXPECT_TRUE(capture.Contains("Seek to end of file"));
  std::vector<Any> attrs;
  EXPECT_EQ(reader.GetTopicAttr(&attrs), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(reader.Start(), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(reader.Stop(), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(reader.Join(), AD_STATUS_INTERNAL_ERROR);
}

TEST_F(FileReaderTest, AnEmptyFileIsSkipped) {
  const std::string config = Setup({{"a", {0, kSec}}});
  const std::string empty = dir_.Write("empty.rec", "");
  const std::string both = dir_.Write("both.json", testing::RecordConfig({empty, dir_.File("a.rec")}));
  LogCapture capture;
  FileReader reader(both, "", 0, 0, 0);
  ASSERT_EQ(reader.Open(), 0);
  EXPECT_TRUE(capture.Contains("Empty file, skip it."));
  EXPECT_EQ(reader.input_count(), 1u);
  std::vector<Any> attrs;
  ASSERT_EQ(reader.GetTopicAttr(&attrs), 0);
  EXPECT_EQ(attrs.size(), 1u);
  const std::vector<Seen> expected = {{"a", kBase}, {"a", kBase + kSec}, {kStop, 0}};
  EXPECT_EQ(testing::ReadAllNodes(&reader), expected);
}

// One recording under two names (a link beside it) was replayed twice:
// refused, naming both inputs. Two recordings of one content are two files
// and are both replayed.
TEST_F(FileReaderTest, ARecordingListedTwiceUnderTwoNamesIsRefused) {
  const std::string config = Setup({{"a", {0, kSec}}, {"b", {0, kSec}}});
  const std::string link = dir_.File("again.rec");
  ASSERT_EQ(::symlink(dir_.File("a.rec").c_str(), link.c_str()), 0);
  const std::string twice =
      dir_.Write("twice.json", testing::RecordConfig({dir_.File("a.rec"), dir_.File("b.rec"), link}));
  {
    LogCapture capture;
    FileReader reader(twice, "", 0, 0, 0);
    EXPECT_EQ(reader.Open(), AD_STATUS_INVALID_ARGUMENTS);
    EXPECT_TRUE(capture.Contains("input 2: recording " + link + " is the file of input 0 (" + dir_.File("a.rec") +
                                 "); each recording is listed once"));
  }
  record_test::WriteAll(dir_.File("copy.rec"), testing::OneTopicRecord("a", {0, kSec}));
  const std::string copies =
      dir_.Write("copies.json", testing::RecordConfig({dir_.File("a.rec"), dir_.File("copy.rec")}));
  FileReader reader(copies, "", 0, 0, 0);
  ASSERT_EQ(reader.Open(), 0);
  const std::vector<Seen> expected = {{"a", kBase}, {"a", kBase}, {"a", kBase + kSec}, {"a", kBase + kSec}, {kStop, 0}};
  EXPECT_EQ(testing::ReadAllNodes(&reader), expected);
}

TEST_F(FileReaderTest, NoInputsGiveOnlyTheStopNode) {
  const std::string config = dir_.Write("none.json", R"({"input_config": {"inputs": []}})");
  FileReader reader(config, "", 0, 0, 0);
  ASSERT_EQ(reader.Open(), 0);
  const std::vector<Seen> expected = {{kStop, 0}};
  EXPECT_EQ(testing::ReadAllNodes(&reader), expected);
}

TEST_F(FileReaderTest, OpenReportsAMissingConfigurationAndARefusedBufferSize) {
  FileReader missing(dir_.File("none.json"), "", 0, 0, 0);
  EXPECT_EQ(missing.Open(), AD_STATUS_FILE_NOT_FOUND);
  const std::string config = Setup({{"a", {0}}}, R"("buffer_config": {"buffer_size": 0})");
  LogCapture capture;
  FileReader zero(config, "", 0, 0, 0);
  EXPECT_EQ(zero.Open(), AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_TRUE(capture.Contains("\"buffer_size\" must be a whole number of nodes from 1 to 4294967295, got 0"));
  std::vector<Any> attrs;
  EXPECT_EQ(zero.GetTopicAttr(nullptr), AD_STATUS_NULL_POINTER);
  EXPECT_EQ(zero.GetBufferPtr(nullptr), AD_STATUS_NULL_POINTER);
}

TEST_F(FileReaderTest, StopWhileTheMergeThreadWaitsOnAFullBufferEndsItWithoutAStopNode) {
  const std::string config = Setup({{"a", {0, kMs, 2 * kMs, 3 * kMs, 4 * kMs}}}, R"("buffer_config": {"buffer_size": 1})");
  FileReader reader(config, "", 0, 0, 0);
  ASSERT_EQ(reader.Open(), 0);
  std::shared_ptr<DataBuffer<TopicRawData>> buffer;
  ASSERT_EQ(reader.GetBufferPtr(&buffer), 0);
  unsigned int id = 0;
  ASSERT_EQ(buffer->RegisterConsumer(&id), 0);
  ASSERT_EQ(reader.Start(), 0);
  ReplayNodePtr node;
  ASSERT_TRUE(buffer->WaitConsumerPtr(id, &node));  // the merge thread now waits to commit the next node
  EXPECT_EQ(node->data->raw_data.timestamp, kBase);
  EXPECT_EQ(reader.Stop(), 0);
  EXPECT_EQ(reader.Join(), 0);
  EXPECT_FALSE(reader.running());
  EXPECT_FALSE(buffer->WaitConsumerPtr(id, &node));  // stopped
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
