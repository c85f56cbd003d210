// Record file writer and reader: the bytes on disk, the limits of the format,
// and a reader that never trusts a size read from the file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/record_file_reader.h"
#include "common/record_file_writer.h"
#include "devhub/testing/record_test_util.h"
#include "groundwork/file_system.h"
#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace sensor {
namespace {

using record_test::BuildIndex;
using record_test::BuildRecord;
using record_test::Bytes;
using record_test::ReadAll;
using record_test::TempDir;
using record_test::WriteAll;

RawData Packet(Bytes* bytes, std::uint64_t stamp) {
  RawData data;
  data.data = bytes->data();
  data.size = static_cast<std::uint32_t>(bytes->size());
  data.timestamp = stamp;
  return data;
}

// ---- writer -----------------------------------------------------------------

TEST(RecordFileWriter, OneInsEntryGivesTheThirtyOneByteExample) {
  TempDir dir;
  const std::string path = dir.File("ins.dump.rec");
  {
    RecordFileWriteHandler writer;
    ASSERT_EQ(writer.open(path), AD_STATUS_SUCCESS);
    ASSERT_EQ(writer.AddTopic("ins", 4096), AD_STATUS_SUCCESS);
    Bytes abc{0x61, 0x62, 0x63};
    const RawData entry = Packet(&abc, 1000000000ULL);
    ASSERT_EQ(writer.AppendEntry("ins", &entry), AD_STATUS_SUCCESS);
    // Handed to the operating system before AppendEntry returned.
    EXPECT_EQ(ReadAll(path).size(), 31u);
    ASSERT_EQ(writer.close(), AD_STATUS_SUCCESS);
  }
  const Bytes expected{0x6B, 0x01, 0x01, 0x00, 0x10, 0x00, 0x00, 0x03, 0x69, 0x6E, 0x73, 0x00, 0x00, 0x00, 0x00, 0x01,
                       0x00, 0xCA, 0x9A, 0x3B, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63};
  EXPECT_EQ(ReadAll(path), expected);
}

TEST(RecordFileWriter, EntryWithoutTopicsLeavesTheSixByteHeader) {
  TempDir dir;
  const std::string path = dir.File("none.rec");
  RecordFileWriteHandler writer(path);
  ASSERT_TRUE(writer.is_open());
  Bytes one{1};
  const RawData entry = Packet(&one, 5);
  testing::LogCapture log;
  EXPECT_EQ(writer.AppendEntry("lidar", &entry), AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_TRUE(log.Contains("[RECORD_FILE] topic lidar not found"));
  EXPECT_EQ(writer.close(), AD_STATUS_SUCCESS);
  EXPECT_EQ(ReadAll(path), (Bytes{0x6B, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

TEST(RecordFileWriter, NoEntryLeavesAnEmptyFileAndOpenEmptiesAnOldOne) {
  TempDir dir;
  const std::string path = dir.File("empty.rec");
  WriteAll(path, Bytes(100, 0xEE));
  RecordFileWriteHandler writer;
  ASSERT_EQ(writer.open(path), AD_STATUS_SUCCESS);
  ASSERT_EQ(writer.AddTopic("canbus", 14), AD_STATUS_SUCCESS);
  ASSERT_EQ(writer.close(), AD_STATUS_SUCCESS);
  EXPECT_EQ(ReadAll(path).size(), 0u);
  EXPECT_EQ(writer.close(), AD_STATUS_INVALID_ARGUMENTS) << "second close";
}

TEST(RecordFileWriter, RefusesWhatTheFormatCannotHold) {
  TempDir dir;
  RecordFileWriteHandler writer(dir.File("limits.rec"));
  EXPECT_EQ(writer.AddTopic(std::string(256, 'n'), 1), AD_STATUS_INVALID_ARGUMENTS);
  ASSERT_EQ(writer.AddTopic(std::string(255, 'n'), 1), AD_STATUS_SUCCESS);
  for (int i = 2; i <= 255; ++i) ASSERT_EQ(writer.AddTopic("t" + std::to_string(i), 1), AD_STATUS_SUCCESS) << i;
  EXPECT_EQ(writer.AddTopic("one too many", 1), AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_EQ(writer.get_header().id_to_topic.size(), 255u);

  Bytes payload{9};
  const RawData entry = Packet(&payload, 7);
  ASSERT_EQ(writer.AppendEntry("t255", &entry), AD_STATUS_SUCCESS);
  EXPECT_EQ(writer.AddTopic("late", 1), AD_STATUS_INVALID_ARGUMENTS) << "header already written";
  writer.close();

  // Every topic and the entry read back intact.
  RecordFileReadHandler reader(dir.File("limits.rec"));
  ASSERT_TRUE(reader.is_open());
  const RecordFileHeader header = reader.get_header();
  ASSERT_EQ(header.id_to_topic.size(), 255u);
  EXPECT_EQ(header.id_to_topic.at(1), std::string(255, 'n'));
  EXPECT_EQ(header.id_to_topic.at(255), "t255");
  std::string topic;
  std::uint8_t buffer[1];
  RawData out;
  out.data = buffer;
  ASSERT_EQ(reader.ReadEntry(&topic, &out), AD_STATUS_SUCCESS);
  EXPECT_EQ(topic, "t255");
  EXPECT_EQ(out.timestamp, 7u);
}

TEST(RecordFileWriter, CallsInTheWrongStateAreRefused) {
  TempDir dir;
  RecordFileWriteHandler writer;
  Bytes payload{1};
  const RawData entry = Packet(&payload, 1);
  EXPECT_EQ(writer.AddTopic("a", 1), AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_EQ(writer.AppendEntry("a", &entry), AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_EQ(writer.open(dir.File("no/such/folder/x.rec")), AD_STATUS_INTERNAL_ERROR);
  EXPECT_FALSE(writer.is_open());
  ASSERT_EQ(writer.open(dir.File("x.rec")), AD_STATUS_SUCCESS);
  EXPECT_EQ(writer.open(dir.File("y.rec")), AD_STATUS_INTERNAL_ERROR) << "already open";
  ASSERT_EQ(writer.AddTopic("a", 1), AD_STATUS_SUCCESS);
  EXPECT_EQ(writer.AppendEntry("a", nullptr), AD_STATUS_INVALID_ARGUMENTS);
}

TEST(RecordFileWriter, FailedWriteKeepsFailingUntilOpenedAgain) {
  RecordFileWriteHandler writer;
  ASSERT_EQ(writer.open("/dev/full"), AD_STATUS_SUCCESS);  // every write: no space left
  ASSERT_EQ(writer.AddTopic("lidar", 4), AD_STATUS_SUCCESS);
  Bytes payload{1, 2, 3, 4};
  const RawData entry = Packet(&payload, 1);
  testing::LogCapture log;
  EXPECT_EQ(writer.AppendEntry("lidar", &entry), AD_STATUS_INTERNAL_ERROR);
  EXPECT_TRUE(log.Contains("Failed to write header"));
  EXPECT_EQ(writer.AppendEntry("lidar", &entry), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(writer.close(), AD_STATUS_SUCCESS);
}

TEST(RecordFileWriter, SameNameTwiceGetsASecondIdUsedByItsEntries) {
  TempDir dir;
  const std::string path = dir.File("twice.rec");
  {
    RecordFileWriteHandler writer(path);
    writer.AddTopic("radar", 8);
    writer.AddTopic("radar", 16);
    Bytes empty;
    const RawData entry = Packet(&empty, 3);
    ASSERT_EQ(writer.AppendEntry("radar", &entry), AD_STATUS_SUCCESS);
  }
  const Bytes expected = BuildRecord({{1, 8, "radar"}, {2, 16, "radar"}}, {{2, 3, {}}});
  EXPECT_EQ(ReadAll(path), expected);
  RecordFileReadHandler reader(path);
  EXPECT_EQ(reader.get_header().topic_to_id.at("radar"), 2) << "the id read last";
}

// ---- keeping an earlier recording ----------------------------------------------

TEST(KeepEarlierRecording, MovesAFileWithDataAsideUnderTheNextFreeNumber) {
  TempDir dir;
  const std::string path = dir.File("lidar.dump.rec");
  std::string kept;
  EXPECT_EQ(KeepEarlierRecording(path, &kept), AD_STATUS_SUCCESS);
  EXPECT_TRUE(kept.empty()) << "nothing to keep";
  WriteAll(path, {});
  EXPECT_EQ(KeepEarlierRecording(path, &kept), AD_STATUS_SUCCESS);
  EXPECT_TRUE(kept.empty()) << "an empty file holds no recording";

  WriteAll(path, {1, 2, 3});
  WriteAll(path + ".sec_index", BuildIndex(1, {0}));
  WriteAll(dir.File("lidar.dump.1.rec"), {9});  // taken already
  ASSERT_EQ(KeepEarlierRecording(path, &kept), AD_STATUS_SUCCESS);
  EXPECT_EQ(kept, dir.File("lidar.dump.2.rec"));
  EXPECT_FALSE(record_test::Exists(path));
  EXPECT_EQ(ReadAll(kept), (Bytes{1, 2, 3}));
  EXPECT_EQ(ReadAll(dir.File("lidar.dump.1.rec")), (Bytes{9}));
  EXPECT_TRUE(record_test::Exists(kept + ".sec_index")) << "the index follows its recording";
  EXPECT_FALSE(record_test::Exists(path + ".sec_index"));

  const std::string bare = dir.File("canbus");
  WriteAll(bare, {1});
  ASSERT_EQ(KeepEarlierRecording(bare, &kept), AD_STATUS_SUCCESS);
  EXPECT_EQ(kept, bare + ".1");
}

// ---- reader -----------------------------------------------------------------

class RecordReaderTest : public ::testing::Test {
 protected:
  std::string Write(const Bytes& bytes) {
    WriteAll(path_, bytes);
    return path_;
  }
  adStatus_t Read(RecordFileReadHandler* reader, std::string* topic = nullptr, std::uint64_t capacity = 64) {
    std::string scratch;
    out_.data = buffer_;
    return reader->ReadEntry(topic != nullptr ? topic : &scratch, &out_, capacity);
  }

  TempDir dir_;
  std::string path_ = dir_.File("sensor.dump.rec");
  std::uint8_t buffer_[64] = {};
  RawData out_;
};

TEST_F(RecordReaderTest, ReadsEntriesInFileOrderThenReportsTheEnd) {
  Write(BuildRecord({{1, 4, "a"}, {2, 8, "b"}}, {{1, 10, {1, 2}}, {2, 5, {3}}, {1, 30, {}}}));
  RecordFileReadHandler reader;
  ASSERT_EQ(reader.open(path_), AD_STATUS_SUCCESS);
  EXPECT_EQ(reader.max_entry_size(), 8u);
  std::string topic;
  ASSERT_EQ(Read(&reader, &topic), AD_STATUS_SUCCESS);
  EXPECT_EQ(topic, "a");
  EXPECT_EQ(out_.timestamp, 10u);
  ASSERT_EQ(out_.size, 2u);
  EXPECT_EQ(buffer_[1], 2);
  ASSERT_EQ(Read(&reader, &topic), AD_STATUS_SUCCESS);
  EXPECT_EQ(topic, "b");
  EXPECT_EQ(out_.timestamp, 5u) << "stamps are not sorted";
  ASSERT_EQ(Read(&reader, &topic), AD_STATUS_SUCCESS);
  EXPECT_EQ(out_.size, 0u);
  EXPECT_EQ(Read(&reader), AD_STATUS_REACH_END_OF_FILE);
  EXPECT_EQ(Read(&reader), AD_STATUS_REACH_END_OF_FILE) << "the end stays the end";
}

TEST_F(RecordReaderTest, HeaderOnlyAndEmptyFiles) {
  Write(BuildRecord({{1, 4, "a"}}, {}));
  {
    RecordFileReadHandler reader;
    ASSERT_EQ(reader.open(path_), AD_STATUS_SUCCESS);
    EXPECT_EQ(Read(&reader), AD_STATUS_REACH_END_OF_FILE);
  }
  Write({});
  testing::LogCapture log;
  RecordFileReadHandler reader;
  EXPECT_EQ(reader.open(path_), AD_STATUS_REACH_END_OF_FILE);
  EXPECT_TRUE(reader.is_open());
  EXPECT_TRUE(log.Contains("Read header from binary failed due to: reach end of file"));
  EXPECT_TRUE(log.Contains("Failed to open record file due to reach end of file: " + path_));
}

TEST_F(RecordReaderTest, WrongMagicAndUnopenableFiles) {
  Write({106, 0, 0, 0, 0, 0});
  {
    testing::LogCapture log;
    RecordFileReadHandler reader;
    EXPECT_EQ(reader.open(path_), AD_STATUS_INVALID_ARGUMENTS);
    EXPECT_TRUE(log.Contains("header error"));
  }
  RecordFileReadHandler reader;
  EXPECT_EQ(reader.open(dir_.File("missing.rec")), AD_STATUS_INTERNAL_ERROR);
  EXPECT_FALSE(reader.is_open()) << "a failed open leaves the reader closed";
  EXPECT_EQ(Read(&reader), AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_EQ(reader.SeekToSecond(0), AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_EQ(reader.open(dir_.path()), AD_STATUS_INTERNAL_ERROR) << "a folder";
  EXPECT_FALSE(reader.is_open());
  EXPECT_EQ(reader.close(), AD_STATUS_SUCCESS);
}

// Each row cuts the same two-entry file after `keep` bytes.
struct CutCase {
  const char* name;
  std::size_t keep;  // bytes kept of the file
  adStatus_t open;
  adStatus_t first;   // first ReadEntry
  adStatus_t second;  // second ReadEntry
};

class RecordReaderCut : public RecordReaderTest, public ::testing::WithParamInterface<CutCase> {};

// Header: 2 + (6 + 1) + 4 = 13 bytes; each entry 13 + 4 bytes.
const Bytes kTwoEntries = BuildRecord({{1, 4, "a"}}, {{1, 100, {1, 2, 3, 4}}, {1, 200, {5, 6, 7, 8}}});

TEST_P(RecordReaderCut, GivesEndOfFileInAHeaderAndFailureInAPayload) {
  const CutCase& c = GetParam();
  Write(Bytes(kTwoEntries.begin(), kTwoEntries.begin() + static_cast<std::ptrdiff_t>(c.keep)));
  RecordFileReadHandler reader;
  ASSERT_EQ(reader.open(path_), c.open);
  if (c.open == AD_STATUS_INTERNAL_ERROR) {
    EXPECT_FALSE(reader.is_open());
    return;
  }
  EXPECT_EQ(Read(&reader), c.first);
  EXPECT_EQ(Read(&reader), c.second);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, RecordReaderCut,
    ::testing::Values(CutCase{"InMagic", 0, AD_STATUS_REACH_END_OF_FILE, AD_STATUS_REACH_END_OF_FILE,
                              AD_STATUS_REACH_END_OF_FILE},
                      CutCase{"InEntrySizeOfTopic", 5, AD_STATUS_REACH_END_OF_FILE, AD_STATUS_REACH_END_OF_FILE,
                              AD_STATUS_REACH_END_OF_FILE},
                      CutCase{"InName", 8, AD_STATUS_INTERNAL_ERROR, AD_STATUS_SUCCESS, AD_STATUS_SUCCESS},
                      CutCase{"InBlobLength", 11, AD_STATUS_REACH_END_OF_FILE, AD_STATUS_REACH_END_OF_FILE,
                              AD_STATUS_REACH_END_OF_FILE},
                      CutCase{"AfterTopicId", 14, AD_STATUS_SUCCESS, AD_STATUS_REACH_END_OF_FILE,
                              AD_STATUS_REACH_END_OF_FILE},
                      CutCase{"InStamp", 20, AD_STATUS_SUCCESS, AD_STATUS_REACH_END_OF_FILE,
                              AD_STATUS_REACH_END_OF_FILE},
                      CutCase{"InPayloadSize", 24, AD_STATUS_SUCCESS, AD_STATUS_REACH_END_OF_FILE,
                              AD_STATUS_REACH_END_OF_FILE},
                      CutCase{"InFirstPayload", 28, AD_STATUS_SUCCESS, AD_STATUS_INTERNAL_ERROR,
                              AD_STATUS_REACH_END_OF_FILE},
                      CutCase{"InSecondEntryHeader", 30 + 5, AD_STATUS_SUCCESS, AD_STATUS_SUCCESS,
                              AD_STATUS_REACH_END_OF_FILE},
                      CutCase{"InSecondPayload", 30 + 15, AD_STATUS_SUCCESS, AD_STATUS_SUCCESS,
                              AD_STATUS_INTERNAL_ERROR}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

TEST_F(RecordReaderTest, CutPayloadKeepsTheEntryHeaderAndSaysSo) {
  Write(Bytes(kTwoEntries.begin(), kTwoEntries.begin() + 28));
  RecordFileReadHandler reader(path_);
  testing::LogCapture log;
  std::string topic;
  EXPECT_EQ(Read(&reader, &topic), AD_STATUS_INTERNAL_ERROR);
  EXPECT_TRUE(log.Contains("Failed to read entry data"));
  EXPECT_EQ(topic, "a");
  EXPECT_EQ(out_.size, 4u);
  EXPECT_EQ(out_.timestamp, 100u);
}

TEST_F(RecordReaderTest, OpenAgainForgetsAPayloadLeftUnread) {
  Write(kTwoEntries);
  RecordFileReadHandler reader(path_);
  std::string topic;
  RawData header;
  ASSERT_EQ(reader.ReadNextEntryHeader(&topic, &header), AD_STATUS_SUCCESS);  // its payload stays unread
  reader.close();
  ASSERT_EQ(reader.open(path_), AD_STATUS_SUCCESS);
  ASSERT_EQ(Read(&reader), AD_STATUS_SUCCESS);
  EXPECT_EQ(out_.timestamp, 100u) << "the first entry, not a read from inside it";
  EXPECT_EQ(buffer_[0], 1);
}

// The reader takes the file in blocks: entries whose header is cut by the end
// of a block, payloads larger than a block, and payloads passed over across
// blocks come back as written, by every way of reading.
TEST(RecordReaderBlocks, EntriesAroundTheBlockSizeComeBackWhole) {
  constexpr std::uint32_t kBlock = RecordFileReadHandler::kReadBlockSize;
  // The file header takes 13 bytes, so the second entry's header starts 6
  // bytes before the end of the first block.
  const std::vector<std::uint32_t> sizes = {kBlock - 13 - 13 - 6, 4, 3 * kBlock, 0, kBlock + 1, 1,
                                            kBlock - 1, 70000, 70000, 70000, 70000, 2};
  std::vector<record_test::Entry> entries;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    Bytes payload(sizes[i]);
    for (std::size_t j = 0; j < payload.size(); ++j) payload[j] = static_cast<std::uint8_t>(i * 31 + j * 7);
    entries.push_back({1, 1000000000ULL * (10 + i), payload});  // one entry per second
  }
  TempDir dir;
  const std::string path = dir.File("blocks.rec");
  WriteAll(path, BuildRecord({{1, 3 * kBlock, "a"}}, entries));
  std::vector<std::uint8_t> buffer(3 * kBlock);
  std::string topic;
  RawData out;
  out.data = buffer.data();
  auto payload_read = [&](std::size_t i) { return Bytes(buffer.begin(), buffer.begin() + sizes[i]); };

  RecordFileReadHandler whole(path);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ASSERT_EQ(whole.ReadEntry(&topic, &out, buffer.size()), AD_STATUS_SUCCESS) << i;
    EXPECT_EQ(out.timestamp, entries[i].stamp) << i;
    ASSERT_EQ(out.size, sizes[i]) << i;
    EXPECT_EQ(payload_read(i), entries[i].payload) << i;
  }
  EXPECT_EQ(whole.ReadEntry(&topic, &out, buffer.size()), AD_STATUS_REACH_END_OF_FILE);

  // As the replay reads: the header, then the payload or passing over it.
  RecordFileReadHandler stepwise(path);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ASSERT_EQ(stepwise.ReadNextEntryHeader(&topic, &out), AD_STATUS_SUCCESS) << i;
    ASSERT_EQ(out.size, sizes[i]) << i;
    if (i % 2 == 1) {
      ASSERT_EQ(stepwise.SkipEntryPayload(), AD_STATUS_SUCCESS) << i;
      continue;
    }
    ASSERT_EQ(stepwise.ReadEntryPayload(buffer.data(), out.size), AD_STATUS_SUCCESS) << i;
    EXPECT_EQ(payload_read(i), entries[i].payload) << i;
  }
  EXPECT_EQ(stepwise.ReadNextEntryHeader(&topic, &out), AD_STATUS_REACH_END_OF_FILE);

  // A scanning seek passes over the payloads across blocks.
  for (const std::uint32_t second : {2u, 3u, 7u, 11u}) {
    RecordFileReadHandler reader(path);
    ASSERT_EQ(reader.SeekToSecond(second), AD_STATUS_SUCCESS) << second;
    ASSERT_EQ(reader.ReadEntry(&topic, &out, buffer.size()), AD_STATUS_SUCCESS) << second;
    EXPECT_EQ(out.timestamp, entries[second].stamp);
    EXPECT_EQ(payload_read(second), entries[second].payload) << second;
  }
}

TEST_F(RecordReaderTest, UnknownTopicIdIsRefused) {
  Write(BuildRecord({{1, 4, "a"}}, {{7, 1, {1}}}));
  RecordFileReadHandler reader(path_);
  testing::LogCapture log;
  EXPECT_EQ(Read(&reader), AD_STATUS_INTERNAL_ERROR);
  EXPECT_TRUE(log.Contains("[RECORD_FILE_READER] invalid topic id: 7"));
}

TEST_F(RecordReaderTest, PayloadLargerThanTheBufferIsRefusedWithoutCopying) {
  // Declared entry size 4, an entry of 8 bytes: larger than the buffer the
  // replay gives (the largest declared size) and than a caller's capacity.
  Write(BuildRecord({{1, 4, "a"}}, {{1, 1, {1, 2, 3, 4, 5, 6, 7, 8}}}));
  {
    RecordFileReadHandler reader(path_);
    std::uint8_t small[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    std::string topic;
    RawData out;
    out.data = small;
    EXPECT_EQ(reader.ReadEntry(&topic, &out), AD_STATUS_INTERNAL_ERROR);
    EXPECT_EQ(small[0], 0xAA) << "nothing copied";
    EXPECT_EQ(reader.ReadEntry(&topic, &out), AD_STATUS_INTERNAL_ERROR) << "the reader stays failed";
  }
  RecordFileReadHandler reader(path_);
  EXPECT_EQ(Read(&reader, nullptr, 7), AD_STATUS_INTERNAL_ERROR);
  RecordFileReadHandler roomy(path_);
  EXPECT_EQ(Read(&roomy, nullptr, 8), AD_STATUS_SUCCESS) << "a caller's larger buffer takes it";
}

TEST_F(RecordReaderTest, HugeDeclaredSizesAreCheckedAgainstTheFile) {
  // A blob length of 4 GiB - 1 in a 13-byte file: refused, nothing allocated.
  Bytes blob{107, 0};
  record_test::Put<std::uint32_t>(&blob, 0xFFFFFFFFu);
  Write(blob);
  {
    RecordFileReadHandler reader;
    EXPECT_EQ(reader.open(path_), AD_STATUS_INTERNAL_ERROR);
    EXPECT_FALSE(reader.is_open());
  }
  // A payload size of 4 GiB - 1 with a buffer that claims to hold it.
  Bytes entry = BuildRecord({{1, 0xFFFFFFFFu, "a"}}, {});
  entry.push_back(1);
  record_test::Put<std::uint64_t>(&entry, 1);
  record_test::Put<std::uint32_t>(&entry, 0xFFFFFFFFu);
  entry.push_back(0x55);
  Write(entry);
  RecordFileReadHandler reader(path_);
  EXPECT_EQ(Read(&reader, nullptr, 0xFFFFFFFFu), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(buffer_[0], 0) << "nothing copied";
}

TEST_F(RecordReaderTest, NameEndsAtItsFirstZeroByte) {
  Bytes file{107, 1, 1, 4, 0, 0, 0, 3, 'a', 0, 'b'};
  record_test::Put<std::uint32_t>(&file, 0);
  Write(file);
  RecordFileReadHandler reader(path_);
  EXPECT_EQ(reader.get_header().id_to_topic.at(1), "a");
}

// ---- seeking ----------------------------------------------------------------

// Entries at 0.0, 0.5, 1.0, 2.5 and 4.0 s after 10 s; each entry 13 + 1 bytes
// after a 13-byte header.
const Bytes kTimeline = BuildRecord({{1, 1, "a"}}, {{1, 10000000000ULL, {0}},
                                                    {1, 10500000000ULL, {1}},
                                                    {1, 11000000000ULL, {2}},
                                                    {1, 12500000000ULL, {3}},
                                                    {1, 14000000000ULL, {4}}});
constexpr std::uint64_t kEntryAt(int k) { return 13 + 14 * static_cast<std::uint64_t>(k); }

struct ScanCase {
  std::uint32_t second;
  adStatus_t status;
  int next_payload;  // payload byte of the next entry read, -1 for none
};

class RecordReaderScan : public RecordReaderTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(RecordReaderScan, StopsAtTheFirstEntryAtLeastThatLateWithoutAnIndex) {
  Write(kTimeline);
  RecordFileReadHandler reader(path_);
  ASSERT_FALSE(reader.has_seek_table());
  EXPECT_EQ(reader.SeekToSecond(GetParam().second), GetParam().status);
  if (GetParam().next_payload < 0) {
    EXPECT_EQ(Read(&reader), AD_STATUS_REACH_END_OF_FILE);
  } else {
    ASSERT_EQ(Read(&reader), AD_STATUS_SUCCESS);
    EXPECT_EQ(buffer_[0], GetParam().next_payload);
  }
}

INSTANTIATE_TEST_SUITE_P(Seconds, RecordReaderScan,
                         ::testing::Values(ScanCase{0, AD_STATUS_SUCCESS, 0}, ScanCase{1, AD_STATUS_SUCCESS, 2},
                                           ScanCase{2, AD_STATUS_SUCCESS, 3}, ScanCase{3, AD_STATUS_SUCCESS, 4},
                                           ScanCase{4, AD_STATUS_SUCCESS, 4},
                                           ScanCase{5, AD_STATUS_REACH_END_OF_FILE, -1}));

TEST_F(RecordReaderTest, IndexOfKOffsetsRepositionsForSecondsBelowK) {
  Write(kTimeline);
  WriteAll(path_ + ".sec_index", BuildIndex(3, {kEntryAt(0), kEntryAt(2), kEntryAt(3)}));
  for (std::uint32_t second = 0; second < 3; ++second) {
    RecordFileReadHandler reader(path_);
    ASSERT_TRUE(reader.has_seek_table());
    testing::LogCapture log;
    EXPECT_EQ(reader.SeekToSecond(second), AD_STATUS_SUCCESS);
    EXPECT_TRUE(log.Contains("Using time index for fast seek!")) << second;
    ASSERT_EQ(Read(&reader), AD_STATUS_SUCCESS);
    EXPECT_EQ(buffer_[0], (std::vector<int>{0, 2, 3}[second])) << second;
  }
  RecordFileReadHandler reader(path_);
  reader.clearSeekTable();
  EXPECT_FALSE(reader.has_seek_table());
}

struct BadIndexCase {
  const char* name;
  Bytes index;
};

class RecordReaderBadIndex : public RecordReaderTest, public ::testing::WithParamInterface<BadIndexCase> {};

TEST_P(RecordReaderBadIndex, FallsBackToScanning) {
  Write(kTimeline);
  WriteAll(path_ + ".sec_index", GetParam().index);
  RecordFileReadHandler reader(path_);
  EXPECT_FALSE(reader.has_seek_table());
  EXPECT_EQ(reader.SeekToSecond(2), AD_STATUS_SUCCESS);
  ASSERT_EQ(Read(&reader), AD_STATUS_SUCCESS);
  EXPECT_EQ(buffer_[0], 3);
}

INSTANTIATE_TEST_SUITE_P(
    Indexes, RecordReaderBadIndex,
    ::testing::Values(BadIndexCase{"ZeroCount", BuildIndex(0, {})},
                      BadIndexCase{"NegativeCount", BuildIndex(-2, {kEntryAt(0), kEntryAt(0)})},
                      BadIndexCase{"Short", BuildIndex(3, {kEntryAt(0), kEntryAt(1)})},
                      BadIndexCase{"HugeCount", BuildIndex(0x7FFFFFFF, {kEntryAt(0)})},
                      BadIndexCase{"CutCount", Bytes{3, 0}}),
    [](const ::testing::TestParamInfo<BadIndexCase>& info) { return std::string(info.param.name); });

// An index that loads but whose offset for the second sought lands inside the
// file without starting an entry (a stale or damaged index): the seek scans.
struct StrayOffsetCase {
  const char* name;
  std::uint64_t offset;
};

class RecordReaderStrayIndexOffset : public RecordReaderTest, public ::testing::WithParamInterface<StrayOffsetCase> {};

TEST_P(RecordReaderStrayIndexOffset, FallsBackToScanning) {
  Write(kTimeline);
  WriteAll(path_ + ".sec_index", BuildIndex(3, {kEntryAt(0), kEntryAt(1), GetParam().offset}));
  RecordFileReadHandler reader(path_);
  ASSERT_TRUE(reader.has_seek_table());
  EXPECT_EQ(reader.SeekToSecond(2), AD_STATUS_SUCCESS);
  ASSERT_EQ(Read(&reader), AD_STATUS_SUCCESS);
  EXPECT_EQ(buffer_[0], 3) << "where a scan stops";
  ASSERT_EQ(Read(&reader), AD_STATUS_SUCCESS);
  EXPECT_EQ(buffer_[0], 4);
}

INSTANTIATE_TEST_SUITE_P(Offsets, RecordReaderStrayIndexOffset,
                         ::testing::Values(StrayOffsetCase{"InsideAnEntryHeader", kEntryAt(3) + 1},
                                           StrayOffsetCase{"AtAPayload", kEntryAt(2) + 13},
                                           StrayOffsetCase{"InsideTheFileHeader", 5}),
                         [](const ::testing::TestParamInfo<StrayOffsetCase>& info) {
                           return std::string(info.param.name);
                         });

// An index that says nothing true about a second the recording holds (an
// offset at or past the end of the file, fewer seconds than the recording,
// or an offset at a real entry of another second): the seek scans and finds
// the second, where it used to report the end or start seconds off.
struct StaleIndexCase {
  const char* name;
  Bytes index;
  std::uint32_t second;
  int next_payload;  // payload byte of the entry a scan stops at
};

class RecordReaderStaleIndex : public RecordReaderTest, public ::testing::WithParamInterface<StaleIndexCase> {};

TEST_P(RecordReaderStaleIndex, ScansForASecondTheRecordingHolds) {
  Write(kTimeline);
  WriteAll(path_ + ".sec_index", GetParam().index);
  RecordFileReadHandler reader(path_);
  ASSERT_TRUE(reader.has_seek_table());
  EXPECT_EQ(reader.SeekToSecond(GetParam().second), AD_STATUS_SUCCESS);
  ASSERT_EQ(Read(&reader), AD_STATUS_SUCCESS);
  EXPECT_EQ(buffer_[0], GetParam().next_payload);
}

INSTANTIATE_TEST_SUITE_P(
    Indexes, RecordReaderStaleIndex,
    ::testing::Values(
        StaleIndexCase{"OffsetFarBeyondTheFile", BuildIndex(2, {kEntryAt(0), 1ULL << 62}), 1, 2},
        StaleIndexCase{"OffsetAtTheEndOfTheFile", BuildIndex(2, {kEntryAt(0), kEntryAt(5)}), 1, 2},
        StaleIndexCase{"SecondPastTheIndex", BuildIndex(1, {kEntryAt(0)}), 2, 3},
        StaleIndexCase{"LastSecondPastTheIndex", BuildIndex(3, {kEntryAt(0), kEntryAt(2), kEntryAt(3)}), 4, 4},
        StaleIndexCase{"EntryOfALaterSecond", BuildIndex(3, {kEntryAt(0), kEntryAt(3), kEntryAt(3)}), 1, 2},
        StaleIndexCase{"EntryOfAnEarlierSecond", BuildIndex(3, {kEntryAt(0), kEntryAt(1), kEntryAt(3)}), 1, 2},
        StaleIndexCase{"EntryOfAnEarlierSecondAtTheStart", BuildIndex(3, {kEntryAt(0), kEntryAt(0), kEntryAt(3)}), 1,
                       2},
        StaleIndexCase{"EntryTwoSecondsLater", BuildIndex(3, {kEntryAt(0), kEntryAt(2), kEntryAt(4)}), 2, 3}),
    [](const ::testing::TestParamInfo<StaleIndexCase>& info) { return std::string(info.param.name); });

// An index offset is taken only where its second starts: at the first entry
// of that second, the entry before it belonging to an earlier second. An
// offset at a later entry of the same second (as an index left beside a new
// recording by an earlier one points) would start the replay past the
// second's earlier entries; the seek scans instead. Entry i of a recording
// carries the byte i; the entries of each second are spread evenly over it.
struct SecondStartCase {
  const char* name;
  std::vector<int> per_second;  // entries in each second of the recording
  std::vector<int> index;       // each second's offset, as an entry number
  std::uint32_t second;
  int first_entry;  // the entry the seek stops at
  bool index_used;
};
void PrintTo(const SecondStartCase& c, std::ostream* os) { *os << c.name; }

Bytes SecondsRecord(const std::vector<int>& per_second) {
  std::vector<record_test::Entry> entries;
  for (std::size_t s = 0; s < per_second.size(); ++s) {
    for (int k = 0; k < per_second[s]; ++k) {
      const std::uint64_t stamp = 10000000000ULL + s * 1000000000ULL +
                                  static_cast<std::uint64_t>(k) * (1000000000ULL / per_second[s]);
      entries.push_back({1, stamp, {static_cast<std::uint8_t>(entries.size())}});
    }
  }
  return BuildRecord({{1, 1, "a"}}, entries);
}

class RecordReaderSecondStart : public RecordReaderTest, public ::testing::WithParamInterface<SecondStartCase> {};

TEST_P(RecordReaderSecondStart, TheIndexIsTakenOnlyAtTheFirstEntryOfTheSecond) {
  const SecondStartCase& c = GetParam();
  Write(SecondsRecord(c.per_second));
  std::vector<std::uint64_t> offsets;
  for (int entry : c.index) offsets.push_back(kEntryAt(entry));
  WriteAll(path_ + ".sec_index", BuildIndex(static_cast<std::int32_t>(offsets.size()), offsets));
  RecordFileReadHandler reader(path_);
  ASSERT_TRUE(reader.has_seek_table());
  testing::LogCapture log;
  EXPECT_EQ(reader.SeekToSecond(c.second), AD_STATUS_SUCCESS);
  ASSERT_EQ(Read(&reader), AD_STATUS_SUCCESS);
  EXPECT_EQ(buffer_[0], c.first_entry);
  EXPECT_EQ(log.Contains("Using time index for fast seek!"), c.index_used);
}

/// `first` entries in second 0, then `gap` seconds without entries, then 5
/// entries: the seconds of a recording that paused.
std::vector<int> PausedSeconds(int first, int gap) {
  std::vector<int> seconds(static_cast<std::size_t>(gap) + 2, 0);
  seconds.front() = first;
  seconds.back() = 5;
  return seconds;
}
/// An index of `count` seconds: second 0 at entry 0, every other at `entry`.
std::vector<int> IndexAt(int count, int entry) {
  std::vector<int> index(static_cast<std::size_t>(count), entry);
  index.front() = 0;
  return index;
}

// The check of an index offset walks back over the seconds without entries
// and then over the entries up to it; an index that lies about seconds
// without entries (or a long pause) made that walk go over much of the
// recording, one read per entry. Beyond a bound the seek scans, and lands
// on the same entry (entry k carries the byte k modulo 256).
INSTANTIATE_TEST_SUITE_P(
    Indexes, RecordReaderSecondStart,
    ::testing::Values(SecondStartCase{"FirstEntryOfItsSecond", {5, 5, 5, 5}, {0, 5, 10, 15}, 2, 10, true},
                      SecondStartCase{"FirstEntryAfterASecondWithoutEntries", {5, 0, 5}, {0, 5, 5}, 2, 5, true},
                      SecondStartCase{"ASecondWithoutEntriesClaimedAtTheStart", PausedSeconds(70000, 1),
                                      {0, 0, 70000}, 2, 70000 % 256, false},
                      SecondStartCase{"APauseOfMoreSecondsThanTheLookBack", PausedSeconds(5, 70000),
                                      IndexAt(70002, 5), 70001, 5, false},
                      SecondStartCase{"APauseWithinTheLookBack", PausedSeconds(5, 1000), IndexAt(1002, 5), 1001, 5,
                                      true},
                      SecondStartCase{"LaterEntryOfTheSameSecond", {5, 5, 5, 5}, {0, 5, 12, 15}, 2, 10, false},
                      SecondStartCase{"EntryOfAnotherSecond", {5, 5, 5, 5}, {0, 5, 16, 15}, 2, 10, false},
                      // Written for a recording of 7 entries a second.
                      SecondStartCase{"StaleIndexBesideANewRecording", {5, 5, 5, 5}, {0, 7, 14}, 1, 5, false}),
    [](const ::testing::TestParamInfo<SecondStartCase>& info) { return std::string(info.param.name); });

// A stop asked for (SIGTERM in the programs) while a seek runs ends it with
// a failure that says so, with an index or without; before, the seek read
// on to its second, however far. Once the request is withdrawn a seek runs.
TEST_F(RecordReaderTest, AStopRequestEndsASeek) {
  Write(SecondsRecord({5, 5, 5, 5}));
  for (const bool with_index : {false, true}) {
    if (with_index) WriteAll(path_ + ".sec_index", BuildIndex(4, {kEntryAt(0), kEntryAt(0), kEntryAt(0), kEntryAt(15)}));
    {
      RecordFileReadHandler reader(path_);
      ASSERT_EQ(reader.has_seek_table(), with_index);
      common::utils::RequestProcessStop();
      const adStatus_t status = reader.SeekToSecond(3);
      common::utils::ClearProcessStopRequest();
      EXPECT_EQ(status, AD_STATUS_INTERNAL_ERROR) << with_index;
      EXPECT_NE(reader.last_error().find("a stop was requested"), std::string::npos) << reader.last_error();
      EXPECT_NE(Read(&reader), AD_STATUS_SUCCESS) << "a stopped seek leaves the reader failed";
    }
    RecordFileReadHandler reader(path_);
    EXPECT_EQ(reader.SeekToSecond(3), AD_STATUS_SUCCESS);
    ASSERT_EQ(Read(&reader), AD_STATUS_SUCCESS);
    EXPECT_EQ(buffer_[0], 15);
  }
}

// ---- writer and reader together -----------------------------------------------

TEST(RecordFileRoundTrip, WhatTheWriterAppendsTheReaderGivesBack) {
  TempDir dir;
  const std::string path = dir.File("round.rec");
  std::vector<Bytes> payloads;
  for (int i = 0; i < 50; ++i) payloads.push_back(Bytes(static_cast<std::size_t>(i * 7 % 33), static_cast<std::uint8_t>(i)));
  {
    RecordFileWriteHandler writer(path);
    writer.AddTopic("lidar", 32);
    writer.AddTopic("canbus", 14);
    for (int i = 0; i < 50; ++i) {
      const RawData entry = Packet(&payloads[static_cast<std::size_t>(i)], 1000u + static_cast<std::uint64_t>(i));
      ASSERT_EQ(writer.AppendEntry(i % 2 ? "canbus" : "lidar", &entry), AD_STATUS_SUCCESS);
    }
  }
  RecordFileReadHandler reader(path);
  EXPECT_EQ(reader.get_header().id_to_entry_size.at(1), 32u);
  EXPECT_EQ(reader.get_header().id_to_entry_size.at(2), 14u);
  std::vector<std::uint8_t> buffer(33);
  for (int i = 0; i < 50; ++i) {
    std::string topic;
    RawData out;
    out.data = buffer.data();
    ASSERT_EQ(reader.ReadEntry(&topic, &out, buffer.size()), AD_STATUS_SUCCESS) << i;
    EXPECT_EQ(topic, i % 2 ? "canbus" : "lidar");
    EXPECT_EQ(out.timestamp, 1000u + static_cast<std::uint64_t>(i));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + out.size), payloads[static_cast<std::size_t>(i)]);
  }
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
