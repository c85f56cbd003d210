/*
 * Sets up parsers for three Hesai and two Velodyne lidar models and turns their packets into point
 * clouds. The shared constructor loads and checks the hardware record, builds the ring and laser
 * tables, fills context_ and reports readiness last. For each packet, unpack calls Decode, which
 * checks the packet, resets the output node, sets its stamps and runs the decoder with context_.
 * Hesai parsers can also use device time and then carry a clock offset from packet to packet
 * during replay.
 */
#include "parser/lidar/lidar_model_parsers.h"

#include <algorithm>
#include <utility>

#include "devhub/util/lidar/lidar_buffer.h"
#include "groundwork/log.h"
#include "rigconf/rigconf.h"

namespace orvanta {
namespace sensor {

// A bad configuration does not abort construction: the cause is logged, the remaining steps are
// skipped or run on empty tables, and the parser ends up not ready. The order matters, since the
// count check protects the ring table and the ring table is an input to the laser table.
LidarModelParser::LidarModelParser(const std::string& name, const sensorconfig::StructLidarCalib& calib,
                                   std::shared_ptr<DataBuffer<RawData>> buffer, const LidarModelTraits& traits)
    : LidarParserBase(name, calib, std::move(buffer)), lidar_name_(name) {
  context_.cos_table = lidar::CosTable();
  context_.sin_table = lidar::SinTable();
  bool found = true;
  if (sensorconfig::SensorConfigManager::GetInstance()->GetLidarHardwareInfo(name, &hardware_config_) != 0) {
    ORV_ERROR(traits.hardware_tag) << "Cannot find the hardware config named " << name;
    found = false;
  }
  // The ring table has num_lasers entries: a count beyond the model's lasers
  // is refused before anything is sized by it.
  const std::int32_t lasers = hardware_config_.num_lasers;
  // A missing record passes this check, so it is reported once as missing and not a second time as
  // a bad count. For Pandar40, 1 to 40 lasers are accepted, while 0 and 41 are refused.
  const bool count_ok = !found || (lasers >= 1 && lasers <= traits.max_lasers);
  if (!count_ok) {
    ORV_ERROR(traits.hardware_tag) << "num_lasers " << lasers << " of the hardware config of " << name
                                   << " is outside 1.." << traits.max_lasers
                                   << " of its model; the lidar is not parsed";
  }
  // The hardware reader held the record to the decoder of its own model
  // string; the calibration picked this one. Values it cannot turn into
  // finite points within the model's range, or a laser of its packets that
  // the record does not describe, leave the lidar unparsed, said.
  if (found && count_ok) {
    // An empty string means that the decoder accepts the record.
    const std::string refusal = LidarHardwareRefusal(hardware_config_, traits.lidar_type);
    if (!refusal.empty()) {
      ORV_ERROR(traits.hardware_tag) << "The hardware config of " << name << " (" << hardware_config_.lidar_type
                                     << ") does not suit the " << traits.lidar_type << " decoder: " << refusal
                                     << "; the lidar is not parsed";
      // From here on found also stands for accepted: clearing it skips the laser table and keeps
      // the parser from becoming ready, although the ring table is still built.
      found = false;
    }
  }
  if (count_ok) ring_table_ = lidar::BuildRingTable(&hardware_config_);
  // Stays false when the laser table is skipped, which also keeps the parser from becoming ready.
  bool rings_ok = false;
  if (found && count_ok) {
    // The table covers the lasers the record describes: a packet's record
    // of a laser beyond them (a 64-laser block to a 32-laser record) has no
    // direction and is not decoded.
    const auto described = static_cast<std::size_t>(LidarLasersToDescribe(hardware_config_, traits.lidar_type));
    // The smaller limit wins. Pandar64 packets can name 256 laser ids, but a record describing 64
    // lasers gives a table of 64 slots.
    const std::size_t slots = std::min(traits.laser_slots, described);
    std::int32_t bad_laser = 0;
    rings_ok = lidar::BuildLaserTable(&hardware_config_, ring_table_, calib_.running_id, slots, &lasers_, &bad_laser);
    if (!rings_ok) {
      // A ring the table does not hold would index past it on every point.
      ORV_ERROR(traits.hardware_tag) << "laser " << bad_laser << " of " << name
                                     << " has a laser_ring outside the " << ring_table_.size()
                                     << " rings of its num_lasers; the lidar is not parsed";
      // Drops a partly built table, so that context_ gets a laser count of 0.
      lasers_.clear();
    }
  }
  // A raw pointer into lasers_: it must be taken after the last change to the vector, and lasers_
  // must not be resized afterwards without refreshing both fields.
  context_.lasers = lasers_.data();
  context_.laser_count = lasers_.size();
  context_.distance_resolution_m = hardware_config_.distance_resolution_m;
  context_.min_range_m = calib_.min_range_m;
  context_.max_range_m = calib_.max_range_m;
  context_.view_start = calib_.azimuth_start;
  context_.view_end = calib_.azimuth_end;
  lidar_buffer_ = std::make_shared<LidarBuffer>(true, 36000, name);
  // Comes last, so that the tables, the context and the revolution buffer exist before the parser
  // can count as ready.
  SetReady(ConsumerRegistered() && found && rings_ok);
}

LidarModelParser::~LidarModelParser() {
  // The thread reads this object's tables: it ends before they go.
  LidarParserBase::Stop();
  LidarParserBase::Join();
}

// ---------------------------------------------------------------------------
// Hesai

HesaiLidarParser::HesaiLidarParser(const std::string& name, const sensorconfig::StructLidarCalib& calib,
                                   std::shared_ptr<DataBuffer<RawData>> buffer, bool use_device_time, bool ipc_mode,
                                   const HesaiTraits& traits)
    : LidarModelParser(name, calib, std::move(buffer), traits.model),
      ipc_mode_(ipc_mode),
      use_device_time_(use_device_time),
      traits_(traits),
      layout_(lidar::LayoutOf(traits.layout)) {
  // The pointer form of the cast gives null when the calibration holds no Hesai settings, and
  // hesai_calib_ then keeps its initial values.
  if (const auto* extra = AnyCast<sensorconfig::StructHesaiLidarAdditionalCalib>(calib_.additional_param)) {
    hesai_calib_ = *extra;
  } else {
    ORV_ERROR(traits.time_tag) << name << " has no Hesai time settings; receive time is used";
  }
  // Decode tests the same pair of flags for every packet; change both places together, or this
  // line will name the wrong time source.
  if (hesai_calib_.is_gps_time && use_device_time_) {
    ORV_ERROR(traits.time_tag) << name << " use device time!";
  } else {
    ORV_ERROR(traits.time_tag) << name << " use system time!";
  }
}

adStatus_t HesaiLidarParser::unpack(std::shared_ptr<DataBufferNode<RawData>> raw, LidarBufferNode* node) {
  if (raw == nullptr || raw->data == nullptr) return AD_STATUS_NULL_POINTER;
  return Decode(*raw->data, node);
}

// Nothing is written to the node until the frame has been accepted, so a failed call leaves it as
// it was.
adStatus_t HesaiLidarParser::Decode(const RawData& raw, LidarBufferNode* node) {
  if (node == nullptr || raw.data == nullptr) return AD_STATUS_NULL_POINTER;
  lidar::HesaiFrame frame;
  switch (lidar::ReadHesaiFrame(layout_, raw.data, raw.size, &frame)) {
    case lidar::HesaiFrameStatus::kBadMarker:
      ORV_ERROR(traits_.packet_tag) << "SOB did not match!";
      ORV_LOG_STATUS(AD_STATUS_INTERNAL_ERROR);
      return AD_STATUS_INTERNAL_ERROR;
    case lidar::HesaiFrameStatus::kTooShort:
      // Limited to one line per second, since a misconfigured sender could otherwise log once per
      // packet.
      ORV_ERROR_EVERY_SEC(traits_.packet_tag, 1)
          << lidar_name_ << ": a packet of " << raw.size << " bytes does not hold the blocks and tail it announces";
      return AD_STATUS_INTERNAL_ERROR;
    case lidar::HesaiFrameStatus::kOk:
      break;
  }
  // Keeps the stamp of the raw record even when stamp below is set to device time.
  node->receive_stamp = raw.timestamp;
  node->azimuth = lidar::HesaiFirstAzimuth(frame, raw.data);
  node->cloud.points.clear();
  // Upper bound of one point per laser and block, for example 10 blocks of 40 lasers make 400, so
  // appending within it needs no reallocation.
  node->cloud.points.reserve(static_cast<std::size_t>(frame.blocks) * frame.lasers);
  node->cloud.width = 0;
  node->cloud.height = 1;
  // Device time needs both the calibration setting and the constructor argument; otherwise the
  // stamp of the raw record is used.
  if (hesai_calib_.is_gps_time && use_device_time_) {
    const std::uint64_t device =
        lidar::HesaiDeviceTime(frame, raw.data, static_cast<std::int64_t>(hesai_calib_.time_offset_ns));
    if (!ipc_mode_) {
      node->stamp = device;
    } else if (!device_offset_valid_) {
      // Replay: align the device clock with the recorded stamps once.
      device_offset_ns_ = static_cast<std::int64_t>(raw.timestamp - device);
      device_offset_valid_ = true;
      node->stamp = raw.timestamp;
    } else {
      node->stamp = device + static_cast<std::uint64_t>(device_offset_ns_);
    }
  } else {
    node->stamp = raw.timestamp;
  }
  lidar::DecodeHesaiPoints(frame, raw.data, context_, &node->cloud);
  return AD_STATUS_SUCCESS;
}

namespace {
// Each parser keeps a reference to its traits, so these must outlive it; a temporary passed
// instead would dangle. The inner braces hold hardware tag, laser slots, maximum lasers and model
// string, in that order.
const HesaiTraits kPandar40Traits{
    {"PARSER_PANDAR40", 40, 40, "Pandar40"}, lidar::HesaiModel::kPandar40, "PANDAR40_PARSER", "PANDAR40_PARSER"};
const HesaiTraits kPandar64Traits{
    {"PARSER_PANDAR64", 256, 64, "Pandar64"}, lidar::HesaiModel::kPandar64, "PANDAR64_PARSER", "PANDAR64_PARSER"};
const HesaiTraits kPandarQTTraits{
    {"PANDARQT_PARSER", 64, 64, "PandarQT"}, lidar::HesaiModel::kPandarQT, "PANDARQT_PARSER", "PANDARQT_PARSER"};
const VelodyneTraits kVlp16Traits{{"PARSER_VELODYNE_16", 16, 16, "VLP16db"}, lidar::VelodyneModel::kVlp16, "PARSER_VELODYNE_16"};
const VelodyneTraits kVlp32CTraits{
    {"PARSER_VELODYNE_32C", 64, 64, "VeloView-VLP-32C"}, lidar::VelodyneModel::kVlp32C, "PARSER_VELODYNE_32C"};
}  // namespace

// The models differ only in the traits they pass on; the two flags are bound by reference here but
// stored by value.
ParserPandar40::ParserPandar40(const std::string& name, const sensorconfig::StructLidarCalib& calib,
                               std::shared_ptr<DataBuffer<RawData>> buffer, const bool& use_device_time,
                               const bool& ipc_mode)
    : HesaiLidarParser(name, calib, std::move(buffer), use_device_time, ipc_mode, kPandar40Traits) {}

ParserPandar64::ParserPandar64(const std::string& name, const sensorconfig::StructLidarCalib& calib,
                               std::shared_ptr<DataBuffer<RawData>> buffer, const bool& use_device_time,
                               const bool& ipc_mode)
    : HesaiLidarParser(name, calib, std::move(buffer), use_device_time, ipc_mode, kPandar64Traits) {}

ParserPandarQT::ParserPandarQT(const std::string& name, const sensorconfig::StructLidarCalib& calib,
                               std::shared_ptr<DataBuffer<RawData>> buffer, const bool& use_device_time,
                               const bool& ipc_mode)
    : HesaiLidarParser(name, calib, std::move(buffer), use_device_time, ipc_mode, kPandarQTTraits) {}

// ---------------------------------------------------------------------------
// Velodyne

VelodyneLidarParser::VelodyneLidarParser(const std::string& name, const sensorconfig::StructLidarCalib& calib,
                                         std::shared_ptr<DataBuffer<RawData>> buffer, const VelodyneTraits& traits)
    : LidarModelParser(name, calib, std::move(buffer), traits.model), traits_(traits) {}

adStatus_t VelodyneLidarParser::unpack(std::shared_ptr<DataBufferNode<RawData>> raw, LidarBufferNode* node) {
  if (raw == nullptr || raw->data == nullptr) return AD_STATUS_NULL_POINTER;
  return Decode(*raw->data, node);
}

// Unlike the Hesai version, this fills the node before the decoder reports a bad block, so after a
// failure the node may hold new stamps and points. Callers must go by the status.
adStatus_t VelodyneLidarParser::Decode(const RawData& raw, LidarBufferNode* node) {
  if (node == nullptr || raw.data == nullptr) return AD_STATUS_NULL_POINTER;
  // Also protects the azimuth read just below, which takes bytes 2 and 3 of the packet.
  if (raw.size < lidar::kVelodyneDataSize) {
    ORV_ERROR_EVERY_SEC(traits_.packet_tag, 1)
        << lidar_name_ << ": a packet of " << raw.size << " bytes is shorter than its 12 data blocks";
    return AD_STATUS_INTERNAL_ERROR;
  }
  // In the Velodyne format, each data block starts with a two-byte flag followed by its azimuth in
  // hundredths of a degree, so 9000 means 90 degrees.
  node->azimuth = lidar::ReadU16(raw.data + 2);
  node->receive_stamp = raw.timestamp;
  // Both stamps come from the raw record; this path has no device-time option.
  node->stamp = raw.timestamp;
  node->cloud.points.clear();
  node->cloud.points.reserve(lidar::kVelodyneBlocks * lidar::kVelodyneRecordsPerBlock);
  node->cloud.width = 0;
  node->cloud.height = 1;
  const lidar::VelodyneReport report = lidar::DecodeVelodyne(traits_.rules, raw.data, raw.size, context_, &node->cloud);
  // Angle overflows are logged but do not fail the packet. overflow_count must stay within the
  // entries of report.overflows.
  for (std::uint32_t i = 0; i < report.overflow_count; ++i) {
    ORV_ERROR(traits_.packet_tag) << "Packet containing angle overflow, first angle: " << report.overflows[i][0]
                                  << " second angle: " << report.overflows[i][1];
  }
  // A negative value means no bad block; 0 is a real index, hence the comparison with >=.
  if (report.bad_block >= 0) {
    ORV_ERROR(traits_.packet_tag) << "skipping invalid VLP-16 packet: block " << report.bad_block
                                  << " header value is " << report.bad_flag;
    ORV_LOG_STATUS(AD_STATUS_INTERNAL_ERROR);
    return AD_STATUS_INTERNAL_ERROR;
  }
  return AD_STATUS_SUCCESS;
}

ParserVlp16::ParserVlp16(const std::string& name, const sensorconfig::StructLidarCalib& calib,
                         std::shared_ptr<DataBuffer<RawData>> buffer)
    : VelodyneLidarParser(name, calib, std::move(buffer), kVlp16Traits) {}

ParserVlp32C::ParserVlp32C(const std::string& name, const sensorconfig::StructLidarCalib& calib,
                           std::shared_ptr<DataBuffer<RawData>> buffer)
    : VelodyneLidarParser(name, calib, std::move(buffer), kVlp32CTraits) {}

}  // namespace sensor
}  // namespace orvanta
