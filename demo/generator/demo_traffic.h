// The demo's sample device traffic and its sensor configuration, made from
// integer rules only, so every run on every machine writes the same bytes.
//
// Scene: a by-wire vehicle driving at 7-9 m/s with two lidars of different
// models (a Pandar40 on the roof marked for fusion, a VLP-16 at the front)
// and one radar at the front that tracks four vehicles: a Continental X08,
// or in the other variant of the scene a Delphi ESR (the same tracks in that
// model's messages; the radar node serves one model per run).
//
// Timeline (all stamps are nanoseconds since the epoch, from kFirstStampNs):
//   * 0 s: one vehicle report alone, the replay's first entry. The replay
//     clock then rests there for the lead-in, so every listener sees the
//     same first time before the traffic starts.
//   * from kLeadInNs on, every 10 ms: vehicle reports (the replay clock thus
//     passes every whole 10 ms of the recording exactly).
//   * lidars: one revolution of six packets per 100 ms slot starting at
//     kLeadInNs, 25 to 75 ms into the slot. The first slot holds seven
//     packets, 35 to 65 ms into it: the last packet of a revolution before
//     the first one, so that from the first slot on the newest packets always
//     span a whole revolution, and a consumer ticking on the replay clock at
//     the slot borders finds every cloud complete, early or late.
//   * radar: one measurement cycle every 50 ms, 10 ms after each slot half
//     (a Delphi ESR ends each scan with its track motion message, so every
//     cycle is a complete object list).
// Everything ends at `seconds` after kFirstStampNs (an entry lies exactly on
// that stamp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvanta {
namespace demo {

constexpr std::uint64_t kFirstStampNs = 1765000000000000000ULL;  // 2025-12-06 05:46:40 UTC
constexpr std::uint64_t kLeadInNs = 300000000ULL;
constexpr std::uint64_t kLidarSlotNs = 100000000ULL;
constexpr std::uint32_t kBundledSeconds = 5;   ///< length of the committed recording
constexpr std::uint32_t kMaxSeconds = 3600;    ///< longest recording the generator writes

// Names shared by the configuration, the record files and the replay channels.
constexpr const char* kFusionLidar = "lidar_top";    ///< Pandar40, marked for fusion
constexpr const char* kSecondLidar = "lidar_front";  ///< VLP-16
constexpr const char* kRadar = "front_radar_frame";  ///< Continental X08 (sensor id 0) or Delphi ESR
constexpr const char* kCanbus = "canbus";            ///< the CAN facade's fixed channel
constexpr const char* kReplayConfig = "replay.json";

// Lidar geometry of the crafted traffic.
constexpr std::uint32_t kPacketsPerRevolution = 6;
constexpr std::uint32_t kPandar40PointsPerPacket = 10 * 40;  ///< 10 blocks x 40 lasers, all in range
constexpr std::uint32_t kVlp16PointsPerPacket = 12 * 32;     ///< 12 blocks x 2 firings x 16 lasers
constexpr std::uint32_t kRadarObjects = 4;
constexpr std::uint64_t kRadarCycleNs = 50000000ULL;

/// The model of the front radar, and so the CAN protocol of its recording.
enum class RadarModel { kContinentalX08, kDelphiEsr };

/// The radar node's parser class name for `model` (its radar_parser_type).
const char* RadarParserOf(RadarModel model);

/// One entry of a record file.
struct Entry {
  std::uint64_t stamp_ns = 0;
  std::vector<std::uint8_t> bytes;
};

/// One record file: a single topic, as a sensor's dumper writes it.
struct RecordedTopic {
  std::string file_name;  ///< "<topic>.dump.rec"
  std::string topic;
  std::uint32_t entry_size = 0;  ///< the facade's packet capacity (14 for CAN)
  std::vector<Entry> entries;    ///< in stamp order
};

/// The four recordings covering `seconds` (1 to kMaxSeconds).
std::vector<RecordedTopic> BuildTraffic(std::uint32_t seconds, RadarModel radar = RadarModel::kContinentalX08);

// Single packets and frames, for the tests.
// `index` is the packet's place in its revolution (0 to 5); the first
// packet of the recording belongs to revolution -1.
std::vector<std::uint8_t> Pandar40Packet(std::int64_t revolution, std::uint32_t index, std::uint64_t stamp_ns);
std::vector<std::uint8_t> Vlp16Packet(std::int64_t revolution, std::uint32_t index, std::uint64_t stamp_ns);

/// What the first `window_seconds` of the recording of `seconds` hold
/// (stamps from kFirstStampNs up to, not including, the window's end), as
/// the nodes publish it: one vehicle report per CAN cycle (the frames of one
/// stamp), one object list per radar cycle, one cloud per whole revolution of
/// each lidar, and one fused cloud per revolution of the fusion lidar.
struct SpanItems {
  std::uint64_t vehicle_reports = 0;
  std::uint64_t radar_lists = 0;
  std::uint64_t fusion_lidar_clouds = 0;  ///< kFusionLidar
  std::uint64_t second_lidar_clouds = 0;  ///< kSecondLidar
  std::uint64_t fused_clouds = 0;
};
SpanItems ItemsInSpan(std::uint32_t seconds, std::uint32_t window_seconds);

/// Writes the record files and the replay input configuration (which names
/// the files relative to the replay's base path) into `dir`, which must
/// exist. False with `*error` set on a failure.
bool WriteDemoData(const std::string& dir, std::uint32_t seconds, RadarModel radar, std::string* error);

/// Writes the sensor configuration folder (device sub-folders of parameter
/// files and the node settings file "nodes.conf") into `dir`, which must
/// exist (the radar's model shows in "nodes.conf"). False with `*error` set
/// on a failure.
bool WriteDemoConfig(const std::string& dir, RadarModel radar, std::string* error);

}  // namespace demo
}  // namespace orvanta
