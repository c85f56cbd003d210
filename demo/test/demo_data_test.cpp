// The bundled demo recordings and configuration: they are exactly what the
// generator writes, the configuration manager loads the folder, and the
// system's own decoders, fed with that configuration, turn every recorded
// packet and frame into points, object lists and vehicle reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "common/record_file_reader.h"
#include "demo_traffic.h"
#include "devhub/sensor/lidar_sensor.h"
#include "devhub/util/lidar/lidar_buffer.h"
#include "groundwork/testing/temp_dir.h"
#include "parser/canbus/vehicle/lincoln_mkz_codec.h"
#include "parser/lidar/lidar_model_parsers.h"
#include "parser/radar/continental_x08_codec.h"
#include "parser/radar/delphi_esr_codec.h"
#include "rigconf/ad_transform.h"
#include "rigconf/rigconf.h"

namespace orvanta {
namespace demo {
namespace {

namespace fs = std::filesystem;

// ORVANTA_DEMO_DIR must be a string literal defined by the build. The committed folders are read
// in place, and tests that generate files write them to a temporary folder instead.
const std::string kDataDir = std::string(ORVANTA_DEMO_DIR) + "/data";
const std::string kConfigDir = std::string(ORVANTA_DEMO_DIR) + "/config";
// One millisecond in nanoseconds, the unit of the record stamps, so that 10 * kMs is one step of
// the vehicle report grid.
constexpr std::uint64_t kMs = 1000000ULL;

// Reads the whole file in binary mode, so that no line end is translated and a comparison is exact
// to the byte. A file that cannot be opened gives an empty vector, not an error.
std::vector<char> Bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Every regular file below `root`, as paths relative to it.
std::set<std::string> FilesBelow(const std::string& root) {
  // The set is sorted and the paths are relative, so two folders in different places compare equal
  // when they hold the same files, whatever order the directory walk returns them in. Directories
  // are skipped, so an empty sub-folder makes no difference.
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), root).string());
  }
  return files;
}

// Compares the lists of names first, then the content file by file. The fatal check on the names
// makes sure that each file opened below exists on both sides. It returns from this helper alone,
// so a caller goes on to its next folder.
void ExpectSameFolders(const std::string& committed, const std::string& generated) {
  const std::set<std::string> files = FilesBelow(committed);
  ASSERT_EQ(files, FilesBelow(generated)) << committed << " holds other files than the generator writes";
  for (const std::string& file : files) {
    // Comparing inside EXPECT_TRUE keeps a failure down to the message, where EXPECT_EQ would
    // print the bytes of both files.
    EXPECT_TRUE(Bytes(committed + "/" + file) == Bytes(generated + "/" + file))
        << committed << "/" << file << " differs from the generator's output; run scripts/demo-data";
  }
}

// Generates data and configuration afresh with the bundled length and the Continental radar, then
// compares both with the committed folders. Any change to the generator's output fails here until
// the committed files are written again.
TEST(DemoDataTest, CommittedFilesAreTheGeneratorsOutput) {
  testing::TempDir dir("demo_data");
  std::string error;
  // The two writers need a folder that exists, so both sub-folders are made before the first call.
  ASSERT_TRUE(fs::create_directories(dir.File("data")));
  ASSERT_TRUE(fs::create_directories(dir.File("config")));
  ASSERT_TRUE(WriteDemoData(dir.File("data"), kBundledSeconds, RadarModel::kContinentalX08, &error)) << error;
  ASSERT_TRUE(WriteDemoConfig(dir.File("config"), RadarModel::kContinentalX08, &error)) << error;
  ExpectSameFolders(kDataDir, dir.File("data"));
  ExpectSameFolders(kConfigDir, dir.File("config"));
}

// A recording's length may only decide where it stops, never what an earlier entry holds. A
// generator rule that depended on the total length, such as spreading a movement over the whole
// run, would break this.
TEST(DemoDataTest, ALongerRecordingBeginsWithTheShorterOne) {
  for (const RadarModel radar : {RadarModel::kContinentalX08, RadarModel::kDelphiEsr}) {
    SCOPED_TRACE(RadarParserOf(radar));
    const std::vector<RecordedTopic> shorter = BuildTraffic(2, radar);
    const std::vector<RecordedTopic> longer = BuildTraffic(3, radar);
    ASSERT_EQ(shorter.size(), longer.size());
    for (std::size_t t = 0; t < shorter.size(); ++t) {
      // Strictly less: the extra second must add entries to each topic. The check also keeps the
      // index i within the longer list in the loop below.
      ASSERT_LT(shorter[t].entries.size(), longer[t].entries.size()) << shorter[t].topic;
      for (std::size_t i = 0; i < shorter[t].entries.size(); ++i) {
        EXPECT_EQ(shorter[t].entries[i].stamp_ns, longer[t].entries[i].stamp_ns) << shorter[t].topic << " " << i;
        EXPECT_TRUE(shorter[t].entries[i].bytes == longer[t].entries[i].bytes) << shorter[t].topic << " " << i;
      }
    }
  }
}

// The variant with a Delphi ESR differs from the bundled scene only in the
// radar's recording and the parser named in nodes.conf.
TEST(DemoDataTest, TheEsrVariantChangesOnlyTheRadar) {
  const std::vector<RecordedTopic> x08 = BuildTraffic(2, RadarModel::kContinentalX08);
  const std::vector<RecordedTopic> esr = BuildTraffic(2, RadarModel::kDelphiEsr);
  ASSERT_EQ(x08.size(), esr.size());
  for (std::size_t t = 0; t < x08.size(); ++t) {
    EXPECT_EQ(x08[t].file_name, esr[t].file_name);
    EXPECT_EQ(x08[t].topic, esr[t].topic);
    EXPECT_EQ(x08[t].entry_size, esr[t].entry_size);
    // The sizes are compared first because this form of std::equal takes no end for the second
    // range and would read past a shorter one.
    const bool same =
        x08[t].entries.size() == esr[t].entries.size() &&
        std::equal(x08[t].entries.begin(), x08[t].entries.end(), esr[t].entries.begin(),
                   [](const Entry& a, const Entry& b) { return a.stamp_ns == b.stamp_ns && a.bytes == b.bytes; });
    // One line checks both directions: the radar topic must differ between the variants and the
    // others must be identical. The topic is a std::string, so it is compared with kRadar by its
    // text, not by pointer.
    EXPECT_EQ(same, x08[t].topic != kRadar) << x08[t].topic;
  }
  testing::TempDir dir("demo_data");
  std::string error;
  ASSERT_TRUE(WriteDemoConfig(dir.path(), RadarModel::kDelphiEsr, &error)) << error;
  ASSERT_EQ(FilesBelow(dir.path()), FilesBelow(kConfigDir));
  for (const std::string& file : FilesBelow(kConfigDir)) {
    // The settings file is expected to differ, so it is left out here and compared on its own
    // below.
    if (file == "nodes.conf") continue;
    EXPECT_TRUE(Bytes(kConfigDir + "/" + file) == Bytes(dir.File(file))) << file;
  }
  std::vector<char> expected = Bytes(kConfigDir + "/nodes.conf");
  std::string conf(expected.begin(), expected.end());
  const std::string x08_line = "radar_parser_type=ContinentalX08RadarParser\n";
  // Without this check a missing line would give npos as the position, and replace would throw
  // std::out_of_range instead of reporting a test failure.
  ASSERT_NE(conf.find(x08_line), std::string::npos);
  // The expected text is the committed file with this one line exchanged, so another difference
  // anywhere in the file, even in white space, fails the comparison.
  conf.replace(conf.find(x08_line), x08_line.size(), "radar_parser_type=DelphiESRRadarParser\n");
  const std::vector<char> written = Bytes(dir.File("nodes.conf"));
  EXPECT_EQ(std::string(written.begin(), written.end()), conf);
}

// Tries the values just outside both ends of the allowed range, 0 and 3601 seconds. The empty
// folder at the end shows that the length is refused before a file is created.
TEST(DemoDataTest, GeneratorRefusesLengthsOutOfRange) {
  testing::TempDir dir("demo_data");
  std::string error;
  EXPECT_FALSE(WriteDemoData(dir.path(), 0, RadarModel::kContinentalX08, &error));
  EXPECT_FALSE(WriteDemoData(dir.path(), kMaxSeconds + 1, RadarModel::kContinentalX08, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// ---------------------------------------------------------------------------
// The committed recordings, read back with the system's record reader.

std::map<std::string, std::vector<Entry>> ReadRecording(const std::string& file, std::uint32_t* entry_size) {
  // This helper returns a value, and fatal gtest assertions need a void function, so the checks
  // here are non-fatal and the reading goes on after a failed one.
  sensor::RecordFileReadHandler reader;
  EXPECT_EQ(reader.open(kDataDir + "/" + file), AD_STATUS_SUCCESS) << file;
  const auto header = reader.get_header();
  EXPECT_EQ(header.id_to_topic.size(), 1u) << file;
  *entry_size = header.id_to_entry_size.empty() ? 0 : header.id_to_entry_size.begin()->second;
  std::map<std::string, std::vector<Entry>> topics;
  // A single block, sized for the largest entry, takes each entry in turn. The next read
  // overwrites it, so the bytes must be copied out before the loop continues.
  std::vector<std::uint8_t> block(reader.max_entry_size());
  while (true) {
    std::string topic;
    sensor::RawData raw;
    raw.data = block.data();
    const adStatus_t status = reader.ReadEntry(&topic, &raw);
    // Any status but success ends the loop, so a damaged file cannot make it run forever. The
    // check inside tells the normal end of the file from a real read error.
    if (status != AD_STATUS_SUCCESS) {
      EXPECT_EQ(status, AD_STATUS_REACH_END_OF_FILE) << file;
      break;
    }
    // Grouping by the topic read from the entry, not by the file name, lets the caller notice an
    // entry filed under another topic.
    topics[topic].push_back(Entry{raw.timestamp, std::vector<std::uint8_t>(raw.data, raw.data + raw.size)});
  }
  return topics;
}

// Relies on the naming rule "<topic>.dump.rec". For example, "canbus" is read from
// canbus.dump.rec, which must hold that one topic with the given entry size.
std::vector<Entry> ReadTopic(const std::string& topic, std::uint32_t expected_entry_size) {
  std::uint32_t entry_size = 0;
  auto topics = ReadRecording(topic + ".dump.rec", &entry_size);
  EXPECT_EQ(entry_size, expected_entry_size) << topic;
  EXPECT_EQ(topics.size(), 1u) << topic;
  // If the topic is missing, operator[] adds an empty list under its name, and the check for
  // emptiness below reports it.
  std::vector<Entry> entries = topics[topic];
  EXPECT_FALSE(entries.empty()) << topic;
  // Equal neighbouring stamps pass, which the CAN topics need because several frames of one cycle
  // can share a stamp.
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                             [](const Entry& a, const Entry& b) { return a.stamp_ns < b.stamp_ns; }))
      << topic << " is not in stamp order";
  return entries;
}

std::vector<sensor::CanFrame> Frames(const std::vector<Entry>& entries) {
  std::vector<sensor::CanFrame> frames;
  for (const Entry& entry : entries) {
    // The entry is const while RawData holds a pointer to writable bytes, so the conversion works
    // on a copy. That copy lives until the end of this loop pass.
    std::vector<std::uint8_t> copy = entry.bytes;
    sensor::RawData raw;
    raw.data = copy.data();
    raw.size = static_cast<std::uint32_t>(copy.size());
    raw.timestamp = entry.stamp_ns;
    sensor::CanFrame frame;
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument. A frame that fails to convert is still appended, so frames and entries
    // keep the same count.
    EXPECT_EQ((sensor::convert_data<sensor::RawData, sensor::CanFrame>(raw, &frame)), AD_STATUS_SUCCESS);
    frames.push_back(frame);
  }
  return frames;
}

// Every object list a radar's cycle assembler hands over for the frames.
template <typename Assembler>
std::vector<std::unique_ptr<RawRadarObjectList>> Assemble(Assembler& assembler,
                                                          const std::vector<sensor::CanFrame>& frames) {
  // The two assemblers differ in what Feed returns, and the branch is chosen at compile time from
  // that type. The decltype does not run Feed, so each frame is fed once. Frames must come in
  // recorded order, since the assembler keeps its state between calls.
  std::vector<std::unique_ptr<RawRadarObjectList>> lists;
  for (const sensor::CanFrame& frame : frames) {
    if constexpr (std::is_void_v<decltype(assembler.Feed(frame.id, frame.data, frame.len, frame.timestamp))>) {
      // An assembler that keeps every completed cycle until it is taken.
      assembler.Feed(frame.id, frame.data, frame.len, frame.timestamp);
      while (auto done = assembler.TakeCompleted()) lists.push_back(std::move(done));
    } else {
      // This kind of assembler returns a finished list from the call that completes it and null
      // for the frames before that, so null is skipped and is not an error.
      auto done = assembler.Feed(frame.id, frame.data, frame.len, frame.timestamp);
      if (done) lists.push_back(std::move(done));
    }
  }
  return lists;
}

// The last stamp of the bundled recording, inclusive. The ULL factor makes the product 64 bits
// wide; 5 * 1000000000 would not fit in 32 bits.
const std::uint64_t kEnd = kFirstStampNs + kBundledSeconds * 1000000000ULL;

TEST(DemoDataTest, VehicleReportsDecodeOnAGridOfTenMilliseconds) {
  const std::vector<sensor::CanFrame> frames = Frames(ReadTopic(kCanbus, sensor::kCanRecordSize));
  ASSERT_GT(frames.size(), 2u);
  // The first report stands alone; the replay clock rests on it.
  EXPECT_EQ(frames[0].timestamp, kFirstStampNs);
  // The second frame comes 300 ms after the first, which proves that nothing was recorded during
  // the lead-in.
  EXPECT_EQ(frames[1].timestamp, kFirstStampNs + kLeadInNs);
  EXPECT_EQ(frames.back().timestamp, kEnd);
  // A set, because frames of one cycle share a stamp: the grid check below asks whether each time
  // is present, not how many frames it has.
  std::set<std::uint64_t> stamps;
  // One report is passed to each decode call, so it gathers the fields of the different frame
  // types. That is why the gear can be checked once after the loop.
  StructVehicleReport report;
  for (const sensor::CanFrame& frame : frames) {
    stamps.insert(frame.timestamp);
    const auto outcome = sensor::vehicle::mkz::DecodeReport(frame.id, frame.data, frame.len, 0.0, 0.0, &report);
    ASSERT_EQ(outcome.result, sensor::vehicle::DecodeResult::kDecoded) << std::hex << frame.id;
    EXPECT_EQ(outcome.status_byte & 0x03, 0) << "a manual drive: neither enabled nor overridden";
    // Speed and steering angle are checked right after a steering frame. The limits are the
    // scene's 7 to 9 m/s, widened by 0.1 for the rounding in the frame.
    if (frame.id == sensor::vehicle::mkz::kSteeringReportId) {
      EXPECT_GE(report.chassis.vehicle_mps, 6.9f);
      EXPECT_LE(report.chassis.vehicle_mps, 9.1f);
      EXPECT_LE(std::abs(report.steering.angle_actual), 5.01f);
    }
  }
  // Both ends are included: from 300 ms to 5000 ms in steps of 10 ms makes 471 stamps that must
  // all be present.
  for (std::uint64_t t = kFirstStampNs + kLeadInNs; t <= kEnd; t += 10 * kMs) {
    ASSERT_EQ(stamps.count(t), 1u) << "no report at " << t;
  }
  EXPECT_EQ(report.gear.actual, 4);
}

TEST(DemoDataTest, RadarFramesAssembleIntoObjectListsOfFourObjects) {
  const std::vector<sensor::CanFrame> frames = Frames(ReadTopic(kRadar, sensor::kCanRecordSize));
  sensor::x08::CycleAssembler assembler;
  const std::vector<std::unique_ptr<RawRadarObjectList>> lists = Assemble(assembler, frames);
  // A cycle is handed over once its last frame is there: one list per cycle,
  // the last one included.
  const std::size_t cycles = (kEnd - 2 * kMs - (kFirstStampNs + kLeadInNs + 10 * kMs)) / kRadarCycleNs + 1;
  ASSERT_EQ(lists.size(), cycles);
  EXPECT_EQ(assembler.radar_state().max_distance_cfg, 250);
  for (const auto& list : lists) {
    ASSERT_EQ(list->radar_objects_list.size(), kRadarObjects);
    for (const auto& object : list->radar_objects_list) {
      // The list holds pointers to a base type. The cast is unchecked and is right only because
      // these lists come from the X08 assembler.
      const auto* record = static_cast<const ContinentalX08ObjectSupplement*>(object.get());
      EXPECT_GE(record->distance_long, 11.9f);
      EXPECT_LE(record->distance_long, 81.1f);
      EXPECT_EQ(record->prob_of_exist, 7);
      EXPECT_GT(record->length, 4.0f);
    }
  }
  const auto* first = static_cast<const ContinentalX08ObjectSupplement*>(lists[0]->radar_objects_list[1].get());
  EXPECT_EQ(first->track_id, 11);
  // Rounding to steps of 0.2 m can move the value by up to 0.1 m, as -3.5 lies midway between -3.6
  // and -3.4. The tolerance adds 0.01 for float error.
  EXPECT_NEAR(first->distance_lat, -3.5f, 0.11f);  // 0.2 m steps
}

// The Delphi ESR variant through the ESR parser's scan assembly: every cycle
// is one scan of the same four tracks the Continental recording holds.
TEST(DemoDataTest, EsrRadarFramesAssembleIntoOneScanOfFourTracksPerCycle) {
  // The committed folder holds the Continental recording, so this one is built in memory and its
  // entries go straight to the frame conversion.
  const std::vector<RecordedTopic> traffic = BuildTraffic(kBundledSeconds, RadarModel::kDelphiEsr);
  const auto radar =
      std::find_if(traffic.begin(), traffic.end(), [](const RecordedTopic& t) { return t.topic == kRadar; });
  ASSERT_NE(radar, traffic.end());
  const std::vector<sensor::CanFrame> frames = Frames(radar->entries);
  sensor::esr::CycleAssembler assembler;
  const std::vector<std::unique_ptr<RawRadarObjectList>> lists = Assemble(assembler, frames);
  // The motion message closes each scan: one list per cycle, the last too.
  const std::size_t cycles = (kEnd - 2 * kMs - (kFirstStampNs + kLeadInNs + 10 * kMs)) / kRadarCycleNs + 1;
  ASSERT_EQ(lists.size(), cycles);
  // The index counts from 0, so after 94 scans it stands at 93.
  EXPECT_EQ(assembler.scan_index(), cycles - 1);
  for (std::size_t c = 0; c < lists.size(); ++c) {
    ASSERT_EQ(lists[c]->radar_objects_list.size(), kRadarObjects) << "scan " << c;
    for (std::uint32_t o = 0; o < kRadarObjects; ++o) {
      const auto* track = static_cast<const DelphiESRObjectSupplement*>(lists[c]->radar_objects_list[o].get());
      EXPECT_EQ(track->track_id, 10 + o);
      // The rolling count switches with each scan: 0 in even scans and 1 in odd ones.
      EXPECT_EQ(track->track_rolling_count, c % 2 == 1) << "scan " << c;
      EXPECT_GE(track->track_range, 11.9f);
      EXPECT_LE(track->track_range, 81.1f);
      // The expected speeds are 0.8, 1.2, 1.6 and 2.0 for objects 0 to 3. The sign is dropped, so
      // the check holds whether the distance grows or shrinks.
      EXPECT_FLOAT_EQ(std::abs(track->track_range_rate), 0.8f + 0.4f * static_cast<float>(o)) << "object " << o;
      // Each bank's motion arrives after the tracks of its first scan.
      EXPECT_EQ(track->motion_valid, c >= 2) << "scan " << c;
      EXPECT_EQ(track->moving, c >= 2) << "scan " << c;
    }
  }
  // Object 1 drives in the lane to the right (3.5 m): the angle is negative
  // to the right, about -3.5 m / distance.
  const auto* right = static_cast<const DelphiESRObjectSupplement*>(lists[0]->radar_objects_list[1].get());
  // The expected angle is in radians and computed from the decoded range. At 35 m, for example, it
  // is about -0.1.
  EXPECT_NEAR(right->track_angle, std::atan2(-3.5f, right->track_range), 0.005f);
  const auto* ahead = static_cast<const DelphiESRObjectSupplement*>(lists[0]->radar_objects_list[0].get());
  EXPECT_EQ(ahead->track_angle, 0.0f);
}

// ---------------------------------------------------------------------------
// Configuration, and the lidar packets through the configured parsers.

class DemoConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    using common::utils::CoordinateTransformUtility;
    // Both objects are shared by the whole process, so whatever an earlier test left is cleared
    // before the folder is loaded. The transforms are set up after the manager, as their call
    // takes no folder of its own. If a fatal check fails here, gtest skips the test body but still
    // runs TearDown.
    sensorconfig::ResetSensorConfigManager();
    CoordinateTransformUtility::reset();
    ASSERT_EQ(sensorconfig::InitializeSensorConfigManager(kConfigDir), 0);
    ASSERT_EQ(CoordinateTransformUtility::get_shared_instance()->init_with_configuration(), 0);
  }
  void TearDown() override {
    // Released in the reverse order of the set-up, so that later tests in the same process start
    // without this configuration.
    common::utils::CoordinateTransformUtility::reset();
    sensorconfig::ResetSensorConfigManager();
  }
};

TEST_F(DemoConfigTest, TwoLidarsOfDifferentModelsOneFusedARadarAndTheVehicle) {
  auto* manager = sensorconfig::SensorConfigManager::GetInstance();
  std::unordered_map<std::string, sensorconfig::StructLidarCalib> lidars;
  ASSERT_EQ(manager->GetAllLidarInternalCalibConfig(&lidars), 0);
  ASSERT_EQ(lidars.size(), 2u);
  EXPECT_EQ(lidars.at(kFusionLidar).lidar_type, "Pandar40");
  EXPECT_EQ(lidars.at(kSecondLidar).lidar_type, "VLP16db");
  EXPECT_TRUE(lidars.at(kFusionLidar).is_fusion);
  EXPECT_FALSE(lidars.at(kSecondLidar).is_fusion);
  for (const auto& [name, calib] : lidars) {
    EXPECT_TRUE(calib.is_open) << name;
    // The configured type must be a model the decoders know, since the packet test below looks up
    // its parser by this same name.
    EXPECT_NE(sensor::FindLidarModel(calib.lidar_type), nullptr) << name;
    EXPECT_EQ(calib.azimuth_start, 0) << name;  // the whole revolution is kept
    // Azimuths count in hundredths of a degree, so 0 to 36000 is the full circle. A narrower range
    // would cut points and break the exact point counts of the packet test.
    EXPECT_EQ(calib.azimuth_end, 36000) << name;
    LidarHardwareConfig hardware;
    EXPECT_EQ(manager->GetLidarHardwareInfo(name, &hardware), 0) << name;
  }
  VehicleConfig vehicle;
  EXPECT_EQ(manager->GetVehicleConfigInfo("vehicle", &vehicle), 0);
  auto* tree = common::utils::CoordinateTransformUtility::get_shared_instance();
  for (const char* frame : {kFusionLidar, kSecondLidar, kRadar}) {
    cv::Mat_<float> m;
    ASSERT_TRUE(tree->get_transform(frame, "car_center", m)) << frame;
    // Row 0, column 3 of the transform matrix is the shift along x, in the direction of travel.
    EXPECT_GT(m(0, 3), 1.0f) << frame << " is mounted ahead of the vehicle centre";
  }
}

struct LidarCase {
  const char* name;
  std::uint32_t points_per_packet;
};
// gtest finds this function by its name and argument type when it prints a parameter. Without it
// the output would be the raw bytes of the struct, including a pointer that changes between runs.
void PrintTo(const LidarCase& c, std::ostream* out) { *out << c.name; }

// Takes the loaded configuration from the fixture and the lidar from the parameter, so the
// configuration is loaded anew for each model.
class DemoLidarTest : public DemoConfigTest, public ::testing::WithParamInterface<LidarCase> {};

// Gives a parser the buffer its constructor asks for, with room for four packets of the model's
// size. The packet test calls Decode directly and puts nothing into this buffer.
std::shared_ptr<sensor::DataBuffer<sensor::RawData>> PacketBuffer(std::uint32_t size) {
  sensor::BufferConfig<sensor::RawData> config;
  config.buffer_size = 4;
  config.max_consumers = 1;
  config.drop_policy = &sensor::DropSlow<sensor::RawData>;
  sensor::DataConfig<sensor::RawData> data;
  data.data_size = size;
  return std::make_shared<sensor::DataBuffer<sensor::RawData>>(config, data, true);
}

TEST_P(DemoLidarTest, EveryPacketDecodesFullyAndRevolutionsKeepClearOfTheSlotBorders) {
  const LidarCase& c = GetParam();
  sensorconfig::StructLidarCalib calib;
  ASSERT_EQ(sensorconfig::SensorConfigManager::GetInstance()->GetLidarInternalCalibConfig(c.name, &calib), 0);
  const sensor::LidarModelInfo* model = sensor::FindLidarModel(calib.lidar_type);
  ASSERT_NE(model, nullptr);
  const std::vector<Entry> entries = ReadTopic(c.name, model->packet_size);
  auto buffer = PacketBuffer(model->packet_size);
  std::unique_ptr<sensor::LidarModelParser> parser;
  // The same flag selects the cast at the Decode call below. The casts are unchecked, so the two
  // choices must stay in step when a model is added.
  if (model->hesai) {
    parser = std::make_unique<sensor::ParserPandar40>(c.name, calib, buffer, true, true);
  } else {
    parser = std::make_unique<sensor::ParserVlp16>(c.name, calib, buffer);
  }
  // The last packet of revolution -1, then whole revolutions.
  ASSERT_EQ(entries.size() % kPacketsPerRevolution, 1u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::vector<std::uint8_t> copy = entries[i].bytes;
    ASSERT_TRUE(model->accepts(static_cast<std::uint32_t>(copy.size()))) << c.name << " packet " << i;
    sensor::RawData raw;
    raw.data = copy.data();
    raw.size = static_cast<std::uint32_t>(copy.size());
    raw.timestamp = entries[i].stamp_ns;
    // A new node for each packet, so that the point count is that of one packet and nothing
    // carries over.
    sensor::LidarBufferNode node;
    const adStatus_t status = model->hesai ? static_cast<sensor::HesaiLidarParser&>(*parser).Decode(raw, &node)
                                           : static_cast<sensor::VelodyneLidarParser&>(*parser).Decode(raw, &node);
    ASSERT_EQ(status, AD_STATUS_SUCCESS) << c.name << " packet " << i;
    EXPECT_EQ(node.cloud.size(), c.points_per_packet) << c.name << " packet " << i;
    EXPECT_EQ(node.stamp, entries[i].stamp_ns) << "the recorded stamp is the packet's time";
    // Packet 0 of the file closes revolution -1, so places are shifted by one: i = 0 gives 5, i =
    // 1 gives 0 and i = 6 gives 5 again. The azimuth is then 6000 times the place, here 30000, 0
    // and 30000.
    const std::size_t index = (i + kPacketsPerRevolution - 1) % kPacketsPerRevolution;
    EXPECT_EQ(node.azimuth, index * 36000 / kPacketsPerRevolution);
    // 25 to 75 ms into each 100 ms slot after the lead-in; 35 to 65 ms in the
    // first slot, which holds seven packets.
    const std::uint64_t since_lead_in = entries[i].stamp_ns - kFirstStampNs - kLeadInNs;
    const std::uint64_t into_slot = since_lead_in % kLidarSlotNs;
    // Packets 0 to 6 lie in slot 0, 7 to 12 in slot 1 and 13 to 18 in slot 2. The case for i < 7
    // also keeps i - 1 from wrapping at i = 0.
    EXPECT_EQ(since_lead_in / kLidarSlotNs, i < 7 ? 0 : (i - 1) / kPacketsPerRevolution) << i;
    EXPECT_GE(into_slot, i < 7 ? 35 * kMs : 25 * kMs) << i;
    EXPECT_LE(into_slot, i < 7 ? 65 * kMs : 75 * kMs) << i;
  }
  EXPECT_LE(entries.back().stamp_ns, kEnd);
  // Integer division drops the one extra packet: 283 / 6 = 47, which matches the 4700 ms after the
  // lead-in divided into slots of 100 ms.
  EXPECT_EQ(entries.size() / kPacketsPerRevolution, (kEnd - kFirstStampNs - kLeadInNs) / kLidarSlotNs);
}

// The last argument names each run after its lidar, such as lidar_top. gtest accepts letters,
// digits and underscores there, and the names must be unique. The expected counts are 400 points
// per Pandar40 packet and 384 per VLP-16 packet.
INSTANTIATE_TEST_SUITE_P(BothModels, DemoLidarTest,
                         ::testing::Values(LidarCase{kFusionLidar, kPandar40PointsPerPacket},
                                           LidarCase{kSecondLidar, kVlp16PointsPerPacket}),
                         [](const ::testing::TestParamInfo<LidarCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace demo
}  // namespace orvanta
