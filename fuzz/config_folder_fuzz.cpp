// The sensor configuration folder through the configuration manager, then the
// frame tree built from its extrinsics and every query of both.
// Input: files separated by lines "%%": the first is "sensor_connection.json"
// (left out when empty), the others go alternately into the device folders
// "front" and "rear".
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "fuzz_support.h"
#include "rigconf/ad_transform.h"
#include "rigconf/rigconf.h"

namespace {

namespace fs = std::filesystem;
using orvanta::common::utils::CoordinateTransformUtility;
using orvanta::sensorconfig::SensorConfigManager;

constexpr std::size_t kMaxFiles = 8;

// Cuts the text at each separator and returns one to kMaxFiles pieces. Empty input gives one empty
// piece, so callers may read the first without a check. The loop stops at seven pieces, and
// whatever remains, further separators included, becomes the eighth.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  const std::string separator = "\n%%\n";
  std::size_t start = 0;
  while (parts.size() + 1 < kMaxFiles) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string::npos) break;
    parts.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  parts.push_back(text.substr(start));
  return parts;
}

void Write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Compares no result with an expected value; the calls are made for the crashes they may provoke.
void Query(SensorConfigManager* manager) {
  std::vector<std::string> names;
  manager->GetAllSensorName(&names);
  // Six names plus "car_center" bound each pair loop at 7 x 7 = 49 queries. Adding it after the
  // cut keeps it in the list even when no sensor was loaded.
  if (names.size() > 6) names.resize(6);
  names.push_back("car_center");
  orvanta::sensorconfig::StructCanCalib can;
  manager->GetCanCalibConfig(&can);
  orvanta::sensorconfig::StructGnssCalib gnss;
  manager->GetGnssCalibConfig(&gnss);
  manager->SetupLidarRunningId();
  std::unordered_map<std::string, orvanta::sensorconfig::StructLidarCalib> lidars;
  manager->GetAllLidarInternalCalibConfig(&lidars);
  std::unordered_map<std::string, orvanta::sensorconfig::StructHardwareInfo> cameras;
  manager->GetAllCameraHardwareInfo(&cameras);
  std::vector<std::pair<std::string, std::string>> pairs;
  manager->GetRelationshipPair(&pairs);
  for (const auto& name : names) {
    orvanta::sensorconfig::StructCamInternalCalib intrinsics;
    manager->GetCameraInternalCalibConfig(name, &intrinsics);
    orvanta::sensorconfig::StructLidarCalib lidar;
    manager->GetLidarInternalCalibConfig(name, &lidar);
    orvanta::sensorconfig::StructHardwareInfo hardware;
    manager->GetCameraHardwareInfo(name, &hardware);
    orvanta::LidarHardwareConfig lidar_hardware;
    manager->GetLidarHardwareInfo(name, &lidar_hardware);
    orvanta::VehicleConfig vehicle;
    manager->GetVehicleConfigInfo(name, &vehicle);
    for (const auto& target : names) {
      cv::Mat extrinsic;
      manager->GetExternalCalibConfig(name, target, &extrinsic);
      long lag = 0;  // NOLINT(runtime/int)
      manager->GetClockLagBetweenTwoSensors(name, target, lag);
    }
  }
  // The tree is shared across inputs, so it is reset and rebuilt from the configuration just
  // loaded; otherwise frames of an earlier input could answer the queries below.
  CoordinateTransformUtility::reset();
  CoordinateTransformUtility::init_with_configuration();
  auto* tree = CoordinateTransformUtility::get_shared_instance();
  for (const auto& src : names) {
    for (const auto& dst : names) {
      cv::Mat_<float> transform;
      tree->get_transform(src, dst, transform);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvanta::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path root = fs::path(orvanta::fuzz::ScratchFolder("orvanta_config_folder_fuzz")) / "config";
  std::error_code ignored;
  // Files left by an earlier input with more pieces would otherwise be loaded with this one. The
  // error code keeps a failed removal from throwing.
  fs::remove_all(root, ignored);
  fs::create_directories(root / "front");
  fs::create_directories(root / "rear");
  const auto parts = Split(std::string(reinterpret_cast<const char*>(data), size));
  if (!parts[0].empty()) Write(root / "sensor_connection.json", parts[0]);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    // Odd pieces go to "front", even ones to "rear": piece 2 becomes rear/param_2.json. Empty
    // pieces are still written, as empty files.
    Write(root / (i % 2 == 1 ? "front" : "rear") / ("param_" + std::to_string(i) + ".json"), parts[i]);
  }
  // The manager outlives a single input, so its state is cleared before loading, and loading waits
  // until the whole folder is on disk. The queries run whatever the loading made of the files, so
  // partly filled configurations are exercised too.
  orvanta::sensorconfig::ResetSensorConfigManager();
  SensorConfigManager* manager = SensorConfigManager::GetInstance();
  manager->Reset();
  orvanta::sensorconfig::InitializeSensorConfigManager(root.string());
  Query(manager);
  return 0;
}
