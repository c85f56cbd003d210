// The five lidar model parsers. Every model shares one construction (hardware
// record, ring order, per-laser tables, revolution buffer) and one of two
// decoding skeletons (Hesai, Velodyne); a model is its layout, its log tags
// and the rules that really differ. The decoders themselves are the pure
// functions of lidar_packet_decoder.h; these classes add the thread-side
// state (device-time alignment), logging and the LidarBufferNode.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devhub/parser/lidar/lidar_parser_base.h"
#include "parser/lidar/lidar_packet_decoder.h"

namespace orvanta {
namespace sensor {

struct LidarModelTraits {
  const char* hardware_tag;  ///< tag of the construction's hardware lines
  std::size_t laser_slots;   ///< laser ids a packet of the model can name
  std::int32_t max_lasers;   ///< the model's laser count: the most num_lasers may declare
  const char* lidar_type;    ///< the model string whose decoder limits the hardware record
};

class LidarModelParser : public LidarParserBase {
 public:
  ~LidarModelParser() override;

  const LidarHardwareConfig& hardware_config() const { return hardware_config_; }
  const std::vector<std::int32_t>& ring_table() const { return ring_table_; }
  const lidar::DecodeContext& decode_context() const { return context_; }

 protected:
  /// Looks up the hardware record of `name`, orders the rings, builds the
  /// per-laser tables and the revolution buffer. The parser is ready only
  /// when its consumer was registered, the record was found, its num_lasers
  /// lies within 1..the model's laser count, the model's decoder takes it
  /// (LidarHardwareRefusal: among others, it describes every laser the
  /// model's packets carry) and every correction's laser_ring names a ring.
  LidarModelParser(const std::string& name, const sensorconfig::StructLidarCalib& calib,
                   std::shared_ptr<DataBuffer<RawData>> buffer, const LidarModelTraits& traits);

  LidarHardwareConfig hardware_config_;
  std::vector<std::int32_t> ring_table_;
  std::vector<lidar::LaserEntry> lasers_;
  lidar::DecodeContext context_;
  std::string lidar_name_;
};

// ---------------------------------------------------------------------------
// Hesai

struct HesaiTraits {
  LidarModelTraits model;
  lidar::HesaiModel layout;
  const char* time_tag;    ///< tag of the time-source line
  const char* packet_tag;  ///< tag of the packet errors
};

class HesaiLidarParser : public LidarModelParser {
 public:
  adStatus_t unpack(std::shared_ptr<DataBufferNode<RawData>> raw, LidarBufferNode* node) override;
  /// unpack on a packet record (the parser thread's work, callable without it).
  adStatus_t Decode(const RawData& raw, LidarBufferNode* node);

 protected:
  HesaiLidarParser(const std::string& name, const sensorconfig::StructLidarCalib& calib,
                   std::shared_ptr<DataBuffer<RawData>> buffer, bool use_device_time, bool ipc_mode,
                   const HesaiTraits& traits);

  sensorconfig::StructHesaiLidarAdditionalCalib hesai_calib_;
  bool ipc_mode_ = false;
  bool use_device_time_ = false;
  bool device_offset_valid_ = false;
  std::int64_t device_offset_ns_ = 0;

 private:
  const HesaiTraits& traits_;
  const lidar::HesaiLayout& layout_;
};

class ParserPandar40 : public HesaiLidarParser {
 public:
  ParserPandar40(const std::string& name, const sensorconfig::StructLidarCalib& calib, std::shared_ptr<DataBuffer<RawData>> buffer,
                 const bool& use_device_time, const bool& ipc_mode);
};

class ParserPandar64 : public HesaiLidarParser {
 public:
  ParserPandar64(const std::string& name, const sensorconfig::StructLidarCalib& calib, std::shared_ptr<DataBuffer<RawData>> buffer,
                 const bool& use_device_time, const bool& ipc_mode);
};

class ParserPandarQT : public HesaiLidarParser {
 public:
  ParserPandarQT(const std::string& name, const sensorconfig::StructLidarCalib& calib, std::shared_ptr<DataBuffer<RawData>> buffer,
                 const bool& use_device_time, const bool& ipc_mode);
};

// ---------------------------------------------------------------------------
// Velodyne

struct VelodyneTraits {
  LidarModelTraits model;
  lidar::VelodyneModel rules;
  const char* packet_tag;
};

class VelodyneLidarParser : public LidarModelParser {
 public:
  adStatus_t unpack(std::shared_ptr<DataBufferNode<RawData>> raw, LidarBufferNode* node) override;
  adStatus_t Decode(const RawData& raw, LidarBufferNode* node);

 protected:
  VelodyneLidarParser(const std::string& name, const sensorconfig::StructLidarCalib& calib,
                      std::shared_ptr<DataBuffer<RawData>> buffer, const VelodyneTraits& traits);

 private:
  const VelodyneTraits& traits_;
};

class ParserVlp16 : public VelodyneLidarParser {
 public:
  ParserVlp16(const std::string& name, const sensorconfig::StructLidarCalib& calib, std::shared_ptr<DataBuffer<RawData>> buffer);
};

class ParserVlp32C : public VelodyneLidarParser {
 public:
  ParserVlp32C(const std::string& name, const sensorconfig::StructLidarCalib& calib, std::shared_ptr<DataBuffer<RawData>> buffer);
};

}  // namespace sensor
}  // namespace orvanta
