// A lidar hardware file through the configuration manager into every lidar
// model: the file is loaded from a configuration folder, each of the five
// model parsers is built on the record it yields (ring order, per-laser
// tables) and decodes one well-formed packet of its model.
// Input: the hardware file (a sensor parameter file of kind "hardware"). The
// parsers look the record up under "lidar" and under the name the file gives.
// Invariants: a record the manager holds declares 1..256 lasers, at most the
// model's count for a model string it names, and only finite corrections
// whose intensity span is not upside down; a parser is ready only with
// 1..its model's lasers, its ring table has one entry per declared laser,
// each laser its decoder reads is one the record describes, and every
// decoded point is finite with a ring below the declared count; a record
// holds only values the decoder of its model takes.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "devhub/util/data_buffer.h"
#include "devhub/util/lidar/lidar_buffer.h"
#include "fuzz_support.h"
#include "parser/lidar/lidar_model_parsers.h"
#include "rigconf/ad_transform.h"
#include "rigconf/rigconf.h"

namespace {

namespace fs = std::filesystem;
using namespace orvanta;
using namespace orvanta::sensor;
using orvanta::sensorconfig::SensorConfigManager;

struct Model {
  const char* type;     // the model string of the calibration
  const char* seed;     // packet seed of lidar_packet_fuzz: a selector byte, then the datagram
  std::int32_t lasers;  // the model's laser count
  std::vector<std::uint8_t> packet;
};

std::vector<Model>& Models() {
  static std::vector<Model> models = {{"Pandar40", "pandar40", 40, {}},
                                      {"Pandar64", "pandar64", 64, {}},
                                      {"PandarQT", "pandarqt", 64, {}},
                                      {"VLP16db", "vlp16", 16, {}},
                                      {"VeloView-VLP-32C", "vlp32c", 64, {}}};
  return models;
}

std::unique_ptr<LidarModelParser> Make(const std::string& type, const std::string& name,
                                       const sensorconfig::StructLidarCalib& calib,
                                       std::shared_ptr<DataBuffer<RawData>> buffer) {
  if (type == "Pandar40") return std::make_unique<ParserPandar40>(name, calib, buffer, false, false);
  if (type == "Pandar64") return std::make_unique<ParserPandar64>(name, calib, buffer, false, false);
  if (type == "PandarQT") return std::make_unique<ParserPandarQT>(name, calib, buffer, false, false);
  if (type == "VLP16db") return std::make_unique<ParserVlp16>(name, calib, buffer);
  return std::make_unique<ParserVlp32C>(name, calib, buffer);
}

adStatus_t Decode(LidarModelParser* parser, const RawData& raw, LidarBufferNode* node) {
  if (auto* hesai = dynamic_cast<HesaiLidarParser*>(parser)) return hesai->Decode(raw, node);
  return static_cast<VelodyneLidarParser*>(parser)->Decode(raw, node);
}

bool Finite(float v) { return std::isfinite(v); }

/// What the reader may hand over for a model string.
std::int32_t MostLasers(const std::string& type) {
  for (const Model& m : Models()) {
    if (type == m.type) return m.lasers;
  }
  if (type == "VeloView-VLP-64C") return 64;
  if (type == "RS32") return 32;
  return 256;
}

void CheckRecord(const LidarHardwareConfig& hw) {
  if (hw.num_lasers < 1 || hw.num_lasers > MostLasers(hw.lidar_type)) std::abort();
  if (!Finite(hw.distance_resolution_m)) std::abort();
  // Within what the decoder of its own model turns into finite points in
  // range (the parsers of other models hold it to theirs).
  if (!LidarHardwareRefusal(hw, hw.lidar_type).empty()) std::abort();
  for (const auto& [id, c] : hw.laser_corrections) {
    if (c.min_intensity > c.max_intensity) std::abort();
    for (float v : {c.rot_correction, c.vert_correction, c.dist_correction, c.dist_correction_x, c.dist_correction_y,
                    c.vert_offset_correction, c.horiz_offset_correction, c.focal_distance, c.focal_slope,
                    c.cos_rot_correction, c.sin_rot_correction, c.cos_vert_correction, c.sin_vert_correction}) {
      if (!Finite(v)) std::abort();
    }
  }
}

void RunModels(const std::string& name, const LidarHardwareConfig& hw) {
  sensorconfig::StructLidarCalib calib;
  calib.lidar_type = "fuzz";
  calib.target_frame = name;
  calib.max_output_count = 16;
  calib.max_range_m = 1000.0;
  calib.min_range_m = 0.0;
  calib.azimuth_start = 0;
  calib.azimuth_end = 36000;
  calib.additional_param = sensorconfig::StructHesaiLidarAdditionalCalib{};
  for (Model& m : Models()) {
    BufferConfig<RawData> config;
    config.buffer_size = 2;
    config.max_consumers = 1;
    DataConfig<RawData> data;
    data.data_size = 1500;
    auto buffer = std::make_shared<DataBuffer<RawData>>(config, data, true);
    auto parser = Make(m.type, name, calib, buffer);
    if (!parser->IsReady()) continue;
    if (hw.num_lasers < 1 || hw.num_lasers > m.lasers) std::abort();
    if (parser->ring_table().size() != static_cast<std::size_t>(hw.num_lasers)) std::abort();
    // No laser without a correction of its own (its points would all lie at
    // the lidar's origin).
    for (std::size_t id = 0; id < parser->decode_context().laser_count; ++id) {
      if (hw.laser_corrections.count(static_cast<std::int32_t>(id)) == 0) std::abort();
    }
    RawData raw;
    raw.data = m.packet.data();
    raw.size = static_cast<std::uint32_t>(m.packet.size());
    raw.timestamp = 1;
    LidarBufferNode node;
    if (Decode(parser.get(), raw, &node) != AD_STATUS_SUCCESS) continue;
    for (const auto& p : node.cloud.points) {
      if (!Finite(p.x) || !Finite(p.y) || !Finite(p.z) || !Finite(p.intensity)) std::abort();
      if ((p.ring & 0xFF) >= hw.num_lasers) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvanta::fuzz::QuietLogs();
  for (Model& m : Models()) {
    std::ifstream in(std::string(ORVANTA_LIDAR_PACKET_SEEDS) + "/" + m.seed, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 2) std::abort();
    m.packet.assign(bytes.begin() + 1, bytes.end());
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path root = fs::path(orvanta::fuzz::ScratchFolder("orvanta_lidar_hardware_fuzz")) / "config";
  std::error_code ignored;
  fs::remove_all(root, ignored);
  fs::create_directories(root / "lidar");
  {
    std::ofstream out(root / "lidar" / "lidar_hardware.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  orvanta::sensorconfig::ResetSensorConfigManager();
  SensorConfigManager* manager = SensorConfigManager::GetInstance();
  manager->Reset();
  orvanta::sensorconfig::InitializeSensorConfigManager(root.string());
  common::utils::CoordinateTransformUtility::reset();
  common::utils::CoordinateTransformUtility::init_with_configuration();

  std::vector<std::string> names;
  manager->GetAllSensorName(&names);
  if (names.size() > 1) names.resize(1);
  if (names.empty() || names.front() != "lidar") names.push_back("lidar");
  for (const std::string& name : names) {
    LidarHardwareConfig hw;
    if (manager->GetLidarHardwareInfo(name, &hw) != 0) continue;
    CheckRecord(hw);
    RunModels(name, hw);
  }
  return 0;
}
