// The sensor configuration library's entry points: the configuration manager,
// which loads a configuration folder once per process and answers queries by
// sensor name, and the camera control file.
//
// Start-up (node main thread, before any worker uses the configuration):
//   if (orvanta::sensorconfig::InitializeSensorConfigManager(folder) != AD_STATUS_SUCCESS) ...
//   auto* manager = orvanta::sensorconfig::SensorConfigManager::GetInstance();
//   manager->GetAllLidarInternalCalibConfig(&lidars);
//
// Results (groundwork/status.h): AD_STATUS_SUCCESS, AD_STATUS_INVALID_ARGUMENTS
// for a failure or a record not found, AD_STATUS_NULL_POINTER for a null
// output (tested first, without a log line). Only Init takes a lock; queries, Reset and
// SetCameraInternalCalib must not overlap Init or Reset in another thread.
// Every query hands out copies that share no matrix data with the manager.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "groundwork/status.h"
#include "serialization/sensor_config_serialize.h"

namespace orvanta {
namespace property {

enum VehicleBrand : std::int32_t { LINCOLN_MKZ = 0, HONDA_ACCORD = 1 };
enum RoadTrafficDirection : std::int32_t { LEFT_HAND = 0, RIGHT_HAND = 1 };

/// Names of the vehicle brands ("LINCOLN_MKZ", "HONDA_ACCORD").
extern const std::map<VehicleBrand, std::string> VehicleBrandTable;
/// Names of the traffic directions ("LEFT_HAND", "RIGHT_HAND").
extern const std::map<RoadTrafficDirection, std::string> TrafficDirTable;

}  // namespace property

namespace sensorconfig {

/// Sensor name -> target sensor name -> record.
template <class T>
using SensorTable = std::unordered_map<std::string, std::unordered_map<std::string, T>>;

class SensorConfigManager {
 public:
  /// The process-wide manager.
  static SensorConfigManager* GetInstance();

  SensorConfigManager(const SensorConfigManager&) = delete;
  SensorConfigManager& operator=(const SensorConfigManager&) = delete;

  /// Loads `folder`: "sensor_connection.json" (optional list of sensor pairs
  /// whose extrinsics are kept) and one sub-folder per device of sensor
  /// parameter files. AD_STATUS_SUCCESS when every record was registered, or
  /// when the manager was already initialised (nothing is read then);
  /// AD_STATUS_INVALID_ARGUMENTS otherwise.
  /// A folder that is missing or cannot be opened fails without loading.
  int Init(const std::string& folder);

  /// Numbers the calibrated lidars 0, 1, ... in byte order of their names.
  void SetupLidarRunningId();

  /// Empties every registry and fixed calibration; does not touch the
  /// initialised flag or the remembered folder (see ResetSensorConfigManager).
  void Reset();

  int GetAllSensorName(std::vector<std::string>* out) const;
  /// The files of device sub-folder `device` (e.g. "lidar") that the last
  /// load could not read (left out with a warning), in reading order.
  int GetUnreadableFiles(const std::string& device, std::vector<std::string>* out) const;
  /// What was wrong with one of those files (a text that is not JSON, or a
  /// member and why it was refused); empty for a file read.
  std::string UnreadableReason(const std::string& file) const;

  // Fixed calibrations (the last file of their kind); zeros before a load.
  int GetCanCalibConfig(StructCanCalib* out) const;
  int GetGnssCalibConfig(StructGnssCalib* out) const;
  int GetIMUCalibConfig(StructIMUCalib* out) const;
  int GetODOMETERCalibConfig(StructOdometerCalib* out) const;
  int GetDUALANTCalibConfig(StructDualantCalib* out) const;

  // Records of one sensor: the entry whose target is the sensor itself.
  int GetHomographyConfig(std::string name, StructCamHomography* out) const;
  int GetHMatrixConfig(std::string name, StructHMatrix* out) const;
  int GetCameraInternalCalibConfig(std::string name, StructCamInternalCalib* out) const;
  int GetLidarInternalCalibConfig(const std::string& name, StructLidarCalib* out) const;
  int GetCameraHardwareInfo(const std::string& name, StructHardwareInfo* out) const;
  /// The vehicle description held by the sensor's hardware entry;
  /// AD_STATUS_INVALID_ARGUMENTS when the entry holds no VehicleConfig.
  int GetVehicleConfigInfo(const std::string& name, VehicleConfig* out) const;
  /// The lidar description held by the sensor's hardware entry;
  /// AD_STATUS_INVALID_ARGUMENTS when the entry holds no LidarHardwareConfig.
  int GetLidarHardwareInfo(const std::string& name, LidarHardwareConfig* out) const;

  // Records of a pair, in the stored direction only.
  /// The matrix taking `sensor` coordinates into `target` coordinates.
  int GetExternalCalibConfig(std::string sensor, std::string target, cv::Mat* out) const;
  int GetClockLagBetweenTwoSensors(std::string sensor, std::string target, long& lag) const;  // NOLINT(runtime/int)

  /// The parameter sets read for the pair, in reading order. The objects are
  /// shared with the manager and are to be treated as read-only.
  int GetSensorInfoList(const std::string& sensor, const std::string& target,
                        std::vector<std::shared_ptr<SensorInfo>>* out) const;

  /// Every parameter set read for `sensor` (toward any target), in reading
  /// order; empty, without a message, when there is none.
  int GetSensorParamSets(const std::string& sensor, std::vector<std::shared_ptr<SensorInfo>>* out) const;

  /// Every lidar's own calibration by lidar name; entries toward another
  /// target are reported and skipped. Always 0 for a valid `out`.
  int GetAllLidarInternalCalibConfig(std::unordered_map<std::string, StructLidarCalib>* out) const;
  /// Every camera's own hardware entry by camera name, as above.
  int GetAllCameraHardwareInfo(std::unordered_map<std::string, StructHardwareInfo>* out) const;
  /// (sensor, target) of every extrinsic between two different sensors.
  int GetRelationshipPair(std::vector<std::pair<std::string, std::string>>* out) const;

  /// Adds or replaces the camera intrinsics of `name` (a copy). Always 0.
  int SetCameraInternalCalib(const std::string& name, const StructCamInternalCalib& calib);

 private:
  SensorConfigManager() = default;

  /// Copies the record of `info` into `registry` under (sensor, target).
  template <class T>
  bool RegisterInfo(const std::string& sensor, const std::string& target, const SensorInfo& info,
                    SensorTable<T>& registry) const;
  /// Copies the record held by `info` into `*out`; false when there is none
  /// of type T.
  template <class T>
  bool RestoreInfo(const SensorInfo& info, T* out) const;
  /// Routes one parameter set into its registry. Returns false when its
  /// registration failed; `*not_used` is set for sets no registry takes.
  bool Dispatch(const std::string& sensor, const std::string& target, const SensorInfo& info,
                const std::vector<std::pair<std::string, std::string>>& connections, bool* not_used);

  StructCanCalib can_calib_;
  StructGnssCalib gnss_calib_;
  StructIMUCalib imu_calib_;
  StructDualantCalib dualant_calib_;
  StructOdometerCalib odometer_calib_;
  std::unordered_set<std::string> sensor_names_;
  std::unordered_map<std::string, std::vector<std::string>> unreadable_files_;  ///< by device sub-folder
  std::unordered_map<std::string, std::string> unreadable_reasons_;             ///< by file
  SensorTable<std::vector<std::shared_ptr<SensorInfo>>> sensor_infos_;
  SensorTable<StructCamInternalCalib> camera_intrinsics_;
  SensorTable<StructCamHomography> camera_homographies_;
  SensorTable<StructHMatrix> camera_h_matrices_;
  SensorTable<StructExternalCalib> extrinsics_;
  SensorTable<StructHardwareInfo> camera_hardware_;
  SensorTable<StructLidarCalib> lidar_intrinsics_;
  SensorTable<StructHardwareInfo> lidar_hardware_;
  SensorTable<StructHardwareInfo> vehicle_configs_;
};

/// Initialises the manager from `folder`, or when it is empty from the
/// environment variable SENSOR_CONFIG_FOLDER. Init's result, or
/// AD_STATUS_INVALID_ARGUMENTS when no folder is given at all.
int InitializeSensorConfigManager(const std::string& folder);

/// Forgets the load: the next Init reads a folder again.
void ResetSensorConfigManager();

/// The folder of the last Init that read a folder's devices.
std::string GetSensorConfigFolder();

/// Fills `*control` from the camera control file at `path` or, when `path` is
/// empty, from the file named by the environment variable
/// CAMERA_CONTROL_CONFIG (a variable set to an empty text counts as set).
/// AD_STATUS_SUCCESS when the file was read, AD_STATUS_INVALID_ARGUMENTS
/// otherwise. Independent of the configuration manager.
int SpecifyCameraControlConfigFile(CameraControl* control, const std::string& path);

}  // namespace sensorconfig
}  // namespace orvanta
