/*
 * Loads a folder of sensor parameter files into one table per kind of parameter and answers
 * lookups from those tables. Init first parses the files of each device subfolder into
 * sensor_infos_, then Dispatch sends each parsed set to its table or to a single fixed record, and
 * SetupLidarRunningId numbers the lidars last. The calibration getters copy records out of the
 * tables. Init holds a mutex but the getters do not, so loading has to be finished before lookups
 * begin. The camera control file at the end is read on its own, without the manager.
 */
#include "rigconf/rigconf.h"

// Before anything else that includes rapidjson.
#include "serialization/sensor_config_readers.h"

#include <dirent.h>
#include <unistd.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "groundwork/file_system.h"
#include "groundwork/log.h"
#include "groundwork/status.h"

namespace orvanta {
namespace property {

// Text for each brand. An enumerator added to VehicleBrand needs a row here, or a find() for it
// returns end().
const std::map<VehicleBrand, std::string> VehicleBrandTable = {
    {LINCOLN_MKZ, "LINCOLN_MKZ"},
    {HONDA_ACCORD, "HONDA_ACCORD"},
};

const std::map<RoadTrafficDirection, std::string> TrafficDirTable = {
    {LEFT_HAND, "LEFT_HAND"},
    {RIGHT_HAND, "RIGHT_HAND"},
};

}  // namespace property

namespace sensorconfig {
namespace {

using common::utils::CerealMethod;
using common::utils::FileSystem;
using ConnectionList = std::vector<std::pair<std::string, std::string>>;

std::mutex g_mutex;                      // held for the whole of Init
bool kIsManagerInitialized = false;      // a load with every registration succeeding
std::string kSensorConfigurationFolder;  // folder of the last Init that read devices

// "/cfg" and "/cfg/" both give "/cfg/cam" for "cam". An empty folder would give a path at the file
// system root, so Init rejects an empty folder before joining.
std::string JoinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

/// True when `folder` is a directory whose entries can be listed.
bool IsReadableDirectory(const std::string& folder) {
  if (FileSystem::FileStatus(folder) != FileSystem::kDirectory) return false;
  // Being a directory does not mean that this process may list it; opening it settles that, and
  // the handle is closed again at once.
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  ::closedir(dir);
  return true;
}

// The order within a pair does not matter: a listed (cam, lidar) also admits the extrinsic from
// lidar to cam.
bool IsListed(const ConnectionList& connections, const std::string& sensor, const std::string& target) {
  for (const auto& [first, second] : connections) {
    if ((first == sensor && second == target) || (first == target && second == sensor)) return true;
  }
  return false;
}

// Copies that share no matrix data with their source, so that neither the
// parameter sets nor a caller's result can change a stored calibration.
template <class T>
T Detached(const T& record) {
  // Enough for records whose own copy shares no matrix data. A new record type holding a plain
  // cv::Mat needs a specialization like the one below, since copying a cv::Mat copies only its
  // header.
  return record;
}
template <>
StructHMatrix Detached(const StructHMatrix& record) {
  return StructHMatrix{record.h_matrix.clone()};
}
// StructCamInternalCalib and StructExternalCalib copy their matrices on copy
// construction already.

void NotExists(const std::string& name) { ORV_ERROR("RIGCONF") << "Sensor: " << name << " not exists. "; }

/// The entry of `name` toward itself, or null after the not-exists message
/// or `own_message` followed by the name.
template <class T>
const T* FindOwnEntry(const SensorTable<T>& table, const std::string& name, const char* own_message) {
  const auto sensor = table.find(name);
  if (sensor == table.end()) {
    NotExists(name);
    return nullptr;
  }
  // Parameters that concern one sensor alone are filed with that sensor as its own target, as in
  // table["cam"]["cam"].
  const auto own = sensor->second.find(name);
  if (own == sensor->second.end()) {
    ORV_ERROR("RIGCONF") << own_message << name;
    return nullptr;
  }
  // Points into the table, so it holds only until the entry is removed. The getters copy from it
  // before they return.
  return &own->second;
}

/// The entry of (sensor, target), or null after the not-exists message of
/// whichever name is missing.
template <class T>
const T* FindPairEntry(const SensorTable<T>& table, const std::string& sensor, const std::string& target) {
  // The lookup follows the stored direction: an entry for (cam, lidar) does not answer (lidar,
  // cam).
  const auto by_sensor = table.find(sensor);
  if (by_sensor == table.end()) {
    NotExists(sensor);
    return nullptr;
  }
  const auto entry = by_sensor->second.find(target);
  if (entry == by_sensor->second.end()) {
    NotExists(target);
    return nullptr;
  }
  return &entry->second;
}

}  // namespace

// --------------------------------------------------------------------------
// Life cycle

SensorConfigManager* SensorConfigManager::GetInstance() {
  static SensorConfigManager instance;
  return &instance;
}

int InitializeSensorConfigManager(const std::string& folder) {
  // A folder given by the caller wins, and the environment variable is not consulted even if
  // loading that folder fails.
  if (!folder.empty()) return SensorConfigManager::GetInstance()->Init(folder);
  const std::string env_folder = FileSystem::GetEnv("SENSOR_CONFIG_FOLDER");
  if (env_folder.empty()) {
    ORV_ERROR("RIGCONF") << "Cannot get sensor configuration folder from env: "
                         << "[SENSOR_CONFIG_FOLDER]";
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  const int result = SensorConfigManager::GetInstance()->Init(env_folder);
  if (result != AD_STATUS_SUCCESS) {
    ORV_ERROR("RIGCONF") << "Initialize sensor configuration manager: " << env_folder;
  }
  return result;
}

// Makes the next Init load from disk again. Lowering the flag is essential, as Init returns early
// while it is set. No Init or lookup may be running meanwhile.
void ResetSensorConfigManager() {
  kIsManagerInitialized = false;
  kSensorConfigurationFolder.clear();
  SensorConfigManager::GetInstance()->Reset();
}

// Empty until a load has got as far as reading the devices. It is also set after a load in which
// some registrations failed.
std::string GetSensorConfigFolder() { return kSensorConfigurationFolder; }

// Empties the tables but leaves kIsManagerInitialized alone. After this call by itself, Init would
// still return early and the tables would stay empty; ResetSensorConfigManager does both.
void SensorConfigManager::Reset() {
  can_calib_ = StructCanCalib();
  gnss_calib_ = StructGnssCalib();
  imu_calib_ = StructIMUCalib();
  dualant_calib_ = StructDualantCalib();
  odometer_calib_ = StructOdometerCalib();
  sensor_names_.clear();
  unreadable_files_.clear();
  unreadable_reasons_.clear();
  sensor_infos_.clear();
  camera_intrinsics_.clear();
  camera_homographies_.clear();
  camera_h_matrices_.clear();
  extrinsics_.clear();
  camera_hardware_.clear();
  lidar_intrinsics_.clear();
  lidar_hardware_.clear();
  vehicle_configs_.clear();
}

int SensorConfigManager::Init(const std::string& folder) {
  // The mutex is not recursive, so nothing called from here may lock it. Reset(), which is called
  // below, takes no lock.
  std::lock_guard<std::mutex> lock(g_mutex);
  // After a successful load, a further call returns success and keeps the first folder, even if it
  // names another one.
  if (kIsManagerInitialized) {
    ORV_WARN("RIGCONF") << "Already initialized from folder: " << kSensorConfigurationFolder;
    return AD_STATUS_SUCCESS;
  }
  if (folder.empty()) {
    ORV_ERROR("SENSOR_CONFIG_MANANGER") << "Please specify sensor id list file.";
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  ORV_INFO("RIGCONF") << "\33[1;32m[SENSOR]\33[0m Sensor configuration folder: " << folder;
  // A mistyped folder must not start the nodes without sensors.
  if (!IsReadableDirectory(folder)) {
    ORV_ERROR("RIGCONF") << "Cannot open sensor configuration folder: " << folder;
    return AD_STATUS_INVALID_ARGUMENTS;
  }

  // Stays empty when there is no connection file, and an empty list lets every extrinsic through
  // in Dispatch.
  ConnectionList connections;
  const std::string connection_path = JoinPath(folder, "sensor_connection.json");
  if (FileSystem::FileStatus(connection_path) == FileSystem::kFile) {
    // A connection file that exists but cannot be parsed ends the load here, before the tables of
    // an earlier load are dropped.
    if (CerealMethod<ConnectionList>::LoadJSON(connection_path, &connections) != AD_STATUS_SUCCESS) {
      ORV_ERROR("RIGCONF") << "Cannot read sensor connection information from: " << connection_path;
      return AD_STATUS_INVALID_ARGUMENTS;
    }
    ORV_INFO("RIGCONF") << "Specify sensor connection from file: " << connection_path;
  }

  // What an earlier load with failures left is dropped, so that loading again
  // does not register every parameter set twice.
  if (!kSensorConfigurationFolder.empty()) Reset();

  // Each subfolder counts as one device. Apart from the connection file, files lying directly in
  // the folder are not read.
  const std::vector<std::string> devices = FileSystem::ListDirectory(folder, FileSystem::kDirectory, "");
  ORV_INFO("RIGCONF") << "\33[1;33m[SENSOR]\33[0m Number of device: " << devices.size();
  for (const auto& device : devices) {
    ORV_INFO("RIGCONF") << "\33[1;33m[SENSOR]\33[0m device: " << device << " found.";
    for (const auto& file : FileSystem::GetFileList(JoinPath(folder, device), false, "")) {
      auto info = std::make_shared<SensorInfo>();
      std::string why;
      if (CerealMethod<SensorInfo>::LoadJSON(file, info.get(), &why) != AD_STATUS_SUCCESS) {
        ORV_WARN("RIGCONF") << "Cannot load sensor info " << file;
        // A file that fails to parse does not make Init fail. A caller that needs a complete load
        // has to ask GetUnreadableFiles as well.
        unreadable_files_[device].push_back(file);
        unreadable_reasons_[file] = why;
        continue;
      }
      // The names come from the file's contents, not from its folder, so one device folder can
      // feed several sensors. Several sets for the same pair are kept side by side, for example
      // intrinsic and hardware.
      sensor_infos_[info->sensor_name][info->target_sensor_name].push_back(std::move(info));
    }
    // Every entry of a device folder is one of its parameter files: one that
    // is no regular file (a pipe, a link to a device, a directory, a link
    // that leads nowhere or to itself) is not read, and is kept among the
    // unreadable files with what it is, as a file with refused contents is,
    // instead of leaving its sensor out without a word.
    const std::string device_folder = JoinPath(folder, device);
    for (const int kind : {FileSystem::kDirectory, FileSystem::kOther, FileSystem::kMissing}) {
      for (const auto& entry : FileSystem::GetObjectList(device_folder, false, "", kind)) {
        std::string why;
        const int fd = FileSystem::OpenRegularFile(entry, &why);
        if (fd >= 0) {
          // It became a regular file since it was listed: it is read next time.
          ::close(fd);
          why = entry + " changed while the folder was read";
        }
        ORV_WARN("RIGCONF") << "Cannot load sensor info " << entry << ": " << why;
        unreadable_files_[device].push_back(entry);
        unreadable_reasons_[entry] = why;
      }
    }
  }

  // Stays true when there is nothing to register, so a readable folder without devices loads
  // successfully with empty tables.
  bool success = true;
  for (const auto& [sensor, targets] : sensor_infos_) {
    // Counts target sensors, not files, and is used only for the log line. With three targets, one
    // of them holding a single unused set, the line reads 2/3.
    int counter = static_cast<int>(targets.size());
    for (const auto& [target, infos] : targets) {
      for (const auto& info : infos) {
        ORV_INFO("RIGCONF") << "\33[1;35m[LOADING]\33[0m [sensor]: " << sensor << " "
                            << "[target sensor]: " << target << " "
                            << "[param]: " << info->GetParamName();
        bool not_used = false;
        // A failed registration is remembered but does not end the loop, so the remaining sets
        // still reach their tables.
        if (!Dispatch(sensor, target, *info, connections, &not_used)) success = false;
        if (not_used) --counter;
        // Both names are recorded whatever Dispatch answered, so GetAllSensorName also lists
        // sensors whose parameters were unused or refused.
        sensor_names_.insert(sensor);
        sensor_names_.insert(target);
      }
    }
    ORV_INFO("RIGCONF") << "\33[1;32m[SENSOR] [DONE]\33[0m " << sensor << " loaded : "
                        << "params: " << counter << "/" << targets.size();
  }

  // Has to follow the loop: the ids depend on the full set of lidar names.
  SetupLidarRunningId();
  // After a failure the flag stays false, so another Init may load again, while the folder set
  // next tells that Init to drop the leftovers first.
  kIsManagerInitialized = success;
  kSensorConfigurationFolder = folder;
  return success ? AD_STATUS_SUCCESS : AD_STATUS_INVALID_ARGUMENTS;
}

// Chooses the destination of one parameter set. False is returned only when the contents could not
// be restored as the expected type; a set that is filtered out or has no destination returns true,
// so it does not fail the load.
bool SensorConfigManager::Dispatch(const std::string& sensor, const std::string& target, const SensorInfo& info,
                                   const ConnectionList& connections, bool* not_used) {
  const SensorParamType param = info.param_type;
  const SensorDeviceType device = info.device_type;
  *not_used = false;

  // Tested before the device kind, so the extrinsics of cameras, lidars and other devices all end
  // up in the one table that relates sensors to each other.
  if (param == PARAM_EXTRINSIC) {
    ORV_TRACE("RIGCONF") << "Loading extrinsic params";
    // An extrinsic left out by the connection list returns without raising not_used, so the log
    // still counts it.
    if (!connections.empty() && !IsListed(connections, sensor, target)) return true;
    return RegisterInfo(sensor, target, info, extrinsics_);
  }
  if (device == DEVICE_CAMERA) {
    ORV_TRACE("RIGCONF") << "Loading camera params";
    // Each case returns, so the code below this switch does not see a camera.
    switch (param) {
      case PARAM_HOMOGRAPHY:
        ORV_TRACE("RIGCONF") << "Loading camera homography params";
        return RegisterInfo(sensor, target, info, camera_homographies_);
      case PARAM_H_MATRIX:
        ORV_TRACE("RIGCONF") << "Loading camera h_matrix params";
        return RegisterInfo(sensor, target, info, camera_h_matrices_);
      case PARAM_INTRINSIC:
        ORV_TRACE("RIGCONF") << "Loading camera intrinsic params";
        return RegisterInfo(sensor, target, info, camera_intrinsics_);
      case PARAM_HARDWARE:
        ORV_TRACE("RIGCONF") << "Loading Camera hardware params";
        return RegisterInfo(sensor, target, info, camera_hardware_);
      default:
        // Only logged: an unsuitable kind of camera parameter does not make the load fail.
        ORV_ERROR("RIGCONF") << "Invalid camera params";
        return true;
    }
  }
  // CAN, GNSS, IMU, odometer and dual antenna have one record each, without a sensor name. When
  // several files supply the same one, the set dispatched last remains.
  if (param == PARAM_INTRINSIC) {
    switch (device) {
      case DEVICE_CAN:
        ORV_TRACE("RIGCONF") << "Loading can intrinsic params";
        return RestoreInfo(info, &can_calib_);
      case DEVICE_GNSS:
        ORV_TRACE("RIGCONF") << "Loading gnss intrinsic params";
        return RestoreInfo(info, &gnss_calib_);
      case DEVICE_IMU:
        ORV_TRACE("SENSOR_CONFIG_MANAGER") << "Loading imu intrinsic params";
        return RestoreInfo(info, &imu_calib_);
      case DEVICE_ODOMETER:
        ORV_TRACE("SENSOR_CONFIG_MANAGER") << "Loading odometer intrinsic params";
        return RestoreInfo(info, &odometer_calib_);
      case DEVICE_DUAL_ANT:
        ORV_TRACE("SENSOR_CONFIG_MANAGER") << "Loading dual ant intrinsic params";
        return RestoreInfo(info, &dualant_calib_);
      case DEVICE_LIDAR:
        ORV_TRACE("RIGCONF") << "Loading lidar intrinsic params";
        return RegisterInfo(sensor, target, info, lidar_intrinsics_);
      // Other devices go on to the checks below. An intrinsic set for a vehicle, for instance,
      // ends at the vehicle check and is stored nowhere.
      default:
        break;
    }
  }
  if (device == DEVICE_LIDAR) {
    if (param != PARAM_HARDWARE) return true;  // homography, h_matrix, unknown: nowhere
    ORV_TRACE("RIGCONF") << "Loading lidar hardware params";
    return RegisterInfo(sensor, target, info, lidar_hardware_);
  }
  if (device == DEVICE_VEHICLE) {
    if (param != PARAM_HARDWARE) return true;
    ORV_TRACE("RIGCONF") << "Loading vehicle config params";
    return RegisterInfo(sensor, target, info, vehicle_configs_);
  }
  // Radar, relational, kind 6, unknown, and the fixed devices' other kinds.
  ORV_INFO("RIGCONF") << "\33[1;34m device: " << sensor << " param type: " << info.GetParamName()
                      << " not used\33[0m";
  *not_used = true;
  return true;
}

// Copies the typed contents of a parameter set into out. On an empty set or a type other than T it
// returns false and leaves out unchanged, so a fixed record keeps its earlier value.
template <class T>
bool SensorConfigManager::RestoreInfo(const SensorInfo& info, T* out) const {
  if (out == nullptr || info.param.empty()) {
    ORV_WARN("RIGCONF") << "Cannot restore sensor info. [nullptr]";
    return false;
  }
  const T* held = AnyCast<T>(info.param);
  if (held == nullptr) {
    ORV_WARN("RIGCONF") << "Cannot restore sensor info. [type mismatch] " << info.sensor_name << " "
                        << info.target_sensor_name << " " << info.GetParamName();
    return false;
  }
  *out = Detached(*held);
  return true;
}

// Files one record under registry[sensor][target]. A second set for the same pair and table
// replaces the first.
template <class T>
bool SensorConfigManager::RegisterInfo(const std::string& sensor, const std::string& target, const SensorInfo& info,
                                       SensorTable<T>& registry) const {
  T record;
  // Restored into a local first, because registry[sensor][target] would create an empty entry even
  // when the contents turn out to be unusable.
  if (!RestoreInfo(info, &record)) return false;
  registry[sensor][target] = std::move(record);
  // The number logged is that of the sensors in the table, not of the pairs.
  ORV_DEBUG("RIGCONF") << "[Registering info] sensor name: " << sensor << "; "
                       << "target sensor name: " << target << " "
                       << "number: " << registry.size();
  return true;
}

void SensorConfigManager::SetupLidarRunningId() {
  std::vector<std::string> names;
  for (const auto& [name, targets] : lidar_intrinsics_) {
    // Only a lidar filed as its own target gets an id. This also means that the indexing below
    // finds existing entries and adds none.
    if (targets.count(name) != 0) names.push_back(name);
  }
  // Sorting makes the ids depend on the names alone, not on the table's iteration order: lidar_b
  // and lidar_a get 1 and 0 whichever was loaded first.
  std::sort(names.begin(), names.end());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The id is eight bits wide, so ids are distinct for up to 256 lidars, numbered 0 to 255.
    lidar_intrinsics_[names[i]][names[i]].running_id = static_cast<std::uint8_t>(i);
    ORV_INFO("RIGCONF") << "\33[1;32m[LidarRunningId]\33[0m lidar: " << names[i] << " id: " << i;
  }
}

// --------------------------------------------------------------------------
// Queries

int SensorConfigManager::GetAllSensorName(std::vector<std::string>* out) const {
  if (out == nullptr) return AD_STATUS_NULL_POINTER;
  // Replaces whatever the caller's vector held.
  out->assign(sensor_names_.begin(), sensor_names_.end());
  return AD_STATUS_SUCCESS;
}

// device is the name of the subfolder, not the sensor name inside a file. A device without
// failures gives an empty list and success.
int SensorConfigManager::GetUnreadableFiles(const std::string& device, std::vector<std::string>* out) const {
  if (out == nullptr) return AD_STATUS_NULL_POINTER;
  const auto found = unreadable_files_.find(device);
  if (found == unreadable_files_.end()) {
    out->clear();
  } else {
    *out = found->second;
  }
  return AD_STATUS_SUCCESS;
}

// file has to be spelled exactly as GetUnreadableFiles returns it. Other paths give an empty text.
std::string SensorConfigManager::UnreadableReason(const std::string& file) const {
  const auto found = unreadable_reasons_.find(file);
  return found == unreadable_reasons_.end() ? std::string() : found->second;
}

// Success says only that out was valid: when no file supplied this record, the caller gets a
// default-constructed one. The other four fixed records below behave the same way.
int SensorConfigManager::GetCanCalibConfig(StructCanCalib* out) const {
  if (out == nullptr) return AD_STATUS_NULL_POINTER;
  *out = can_calib_;
  return AD_STATUS_SUCCESS;
}

int SensorConfigManager::GetGnssCalibConfig(StructGnssCalib* out) const {
  if (out == nullptr) return AD_STATUS_NULL_POINTER;
  *out = gnss_calib_;
  return AD_STATUS_SUCCESS;
}

int SensorConfigManager::GetIMUCalibConfig(StructIMUCalib* out) const {
  if (out == nullptr) return AD_STATUS_NULL_POINTER;
  *out = imu_calib_;
  return AD_STATUS_SUCCESS;
}

int SensorConfigManager::GetODOMETERCalibConfig(StructOdometerCalib* out) const {
  if (out == nullptr) return AD_STATUS_NULL_POINTER;
  *out = odometer_calib_;
  return AD_STATUS_SUCCESS;
}

int SensorConfigManager::GetDUALANTCalibConfig(StructDualantCalib* out) const {
  if (out == nullptr) return AD_STATUS_NULL_POINTER;
  *out = dualant_calib_;
  return AD_STATUS_SUCCESS;
}

int SensorConfigManager::GetHomographyConfig(std::string name, StructCamHomography* out) const {
  if (out == nullptr) return AD_STATUS_NULL_POINTER;
  const auto* record = FindOwnEntry(camera_homographies_, name, "Cannot find param homography of sensor: ");
  if (record == nullptr) return AD_STATUS_INVALID_ARGUMENTS;
  *out = *record;
  return AD_STATUS_SUCCESS;
}

// Detached clones the matrix, so a caller may write into its result without changing the stored
// one.
int SensorConfigManager::GetHMatrixConfig(std::string name, StructHMatrix* out) const {
  if (out == nullptr) return AD_STATUS_NULL_POINTER;
  const auto* record = FindOwnEntry(camera_h_matrices_, name, "Cannot find param h_matrix of sensor: ");
  if (record == nullptr) return AD_STATUS_INVALID_ARGUMENTS;
  *out = Detached(*record);
  return AD_STATUS_SUCCESS;
}

int SensorConfigManager::GetCameraInternalCalibConfig(std::string name, StructCamInternalCalib* out) const {
  if (out == nullptr) return AD_STATUS_NULL_POINTER;
  const auto* record = FindOwnEntry(camera_intrinsics_, name, "Cannot find param camera intrinsic of sensor: ");
  if (record == nullptr) return AD_STATUS_INVALID_ARGUMENTS;
  *out = Detached(*record);
  return AD_STATUS_SUCCESS;
}

// The copy carries the running_id that SetupLidarRunningId gave this lidar at load time.
int SensorConfigManager::GetLidarInternalCalibConfig(const std::string& name, StructLidarCalib* out) const {
  if (out == nullptr) return AD_STATUS_NULL_POINTER;
  const auto* record = FindOwnEntry(lidar_intrinsics_, name, "Cannot find param lidar intrinsic of sensor: ");
  if (record == nullptr) return AD_STATUS_INVALID_ARGUMENTS;
  *out = *record;
  return AD_STATUS_SUCCESS;
}

// Returns the whole record with its property as stored. The vehicle and lidar getters below unpack
// that property instead.
int SensorConfigManager::GetCameraHardwareInfo(const std::string& name, StructHardwareInfo* out) const {
  if (out == nullptr) return AD_STATUS_NULL_POINTER;
  const auto* record =
      FindOwnEntry(camera_hardware_, name, "Cannot find param camera hardware information of sensor: ");
  if (record == nullptr) return AD_STATUS_INVALID_ARGUMENTS;
  *out = *record;
  return AD_STATUS_SUCCESS;
}

int SensorConfigManager::GetVehicleConfigInfo(const std::string& name, VehicleConfig* out) const {
  if (out == nullptr) return AD_STATUS_NULL_POINTER;
  static constexpr char kMessage[] = "Cannot find param vehicle hardware information of sensor: ";
  // The same message serves a missing entry here and a property of another type below, so the log
  // alone does not tell the two apart.
  const auto* record = FindOwnEntry(vehicle_configs_, name, kMessage);
  if (record == nullptr) return AD_STATUS_INVALID_ARGUMENTS;
  // The entry's kind text decides what it holds; only a vehicle record answers.
  const auto* config = AnyCast<VehicleConfig>(record->property);
  if (config == nullptr) {
    ORV_ERROR("RIGCONF") << kMessage << name;
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  *out = *config;
  return AD_STATUS_SUCCESS;
}

int SensorConfigManager::GetLidarHardwareInfo(const std::string& name, LidarHardwareConfig* out) const {
  if (out == nullptr) return AD_STATUS_NULL_POINTER;
  static constexpr char kMessage[] = "Cannot find param lidar hardware information of sensor: ";
  const auto* record = FindOwnEntry(lidar_hardware_, name, kMessage);
  if (record == nullptr) return AD_STATUS_INVALID_ARGUMENTS;
  // As for vehicles, the property must really hold a LidarHardwareConfig; any other contents count
  // as not found.
  const auto* config = AnyCast<LidarHardwareConfig>(record->property);
  if (config == nullptr) {
    ORV_ERROR("RIGCONF") << kMessage << name;
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  *out = *config;
  return AD_STATUS_SUCCESS;
}

// Answers only for the direction that was loaded. The opposite matrix is not derived here, so a
// caller needing it has to invert the result, as the frame tree does.
int SensorConfigManager::GetExternalCalibConfig(std::string sensor, std::string target, cv::Mat* out) const {
  if (out == nullptr) return AD_STATUS_NULL_POINTER;
  const auto* record = FindPairEntry(extrinsics_, sensor, target);
  if (record == nullptr) return AD_STATUS_INVALID_ARGUMENTS;
  *out = record->sensor_calib.clone();
  return AD_STATUS_SUCCESS;
}

int SensorConfigManager::GetClockLagBetweenTwoSensors(std::string sensor, std::string target,
                                                      long& lag) const {  // NOLINT(runtime/int)
  const auto* record = FindPairEntry(extrinsics_, sensor, target);
  if (record == nullptr) return AD_STATUS_INVALID_ARGUMENTS;
  // lag is written only on success. A caller that ignores the status keeps its old value.
  lag = record->time_lag;
  return AD_STATUS_SUCCESS;
}

// Hands out shared pointers, not copies: the objects are the manager's own, and they stay alive
// for the caller even after a Reset.
int SensorConfigManager::GetSensorInfoList(const std::string& sensor, const std::string& target,
                                           std::vector<std::shared_ptr<SensorInfo>>* out) const {
  if (out == nullptr) return AD_STATUS_NULL_POINTER;
  const auto by_sensor = sensor_infos_.find(sensor);
  if (by_sensor == sensor_infos_.end()) {
    NotExists(sensor);
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  const auto infos = by_sensor->second.find(target);
  if (infos == by_sensor->second.end()) {
    ORV_ERROR("RIGCONF") << "Cannot find information of sensor: " << target;
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  *out = infos->second;
  return AD_STATUS_SUCCESS;
}

int SensorConfigManager::GetAllLidarInternalCalibConfig(
    std::unordered_map<std::string, StructLidarCalib>* out) const {
  if (out == nullptr) return AD_STATUS_NULL_POINTER;
  out->clear();
  for (const auto& [sensor, targets] : lidar_intrinsics_) {
    for (const auto& [target, calib] : targets) {
      // Entries toward another sensor are logged and passed over, and the call still succeeds with
      // the remaining lidars.
      if (target != sensor) {
        ORV_ERROR("RIGCONF") << "Invalid lidar internal calibration info. " << sensor << " " << target;
        continue;
      }
      (*out)[sensor] = calib;
    }
  }
  return AD_STATUS_SUCCESS;
}

int SensorConfigManager::GetAllCameraHardwareInfo(std::unordered_map<std::string, StructHardwareInfo>* out) const {
  if (out == nullptr) return AD_STATUS_NULL_POINTER;
  out->clear();
  for (const auto& [sensor, targets] : camera_hardware_) {
    for (const auto& [target, info] : targets) {
      // The same rule as for the lidar intrinsics: only a camera filed as its own target is
      // returned.
      if (target != sensor) {
        ORV_ERROR("RIGCONF") << "Invalid hardware info. " << sensor << " " << target;
        continue;
      }
      (*out)[sensor] = info;
    }
  }
  return AD_STATUS_SUCCESS;
}

// Joins the sets of all targets of one sensor. Unlike GetSensorInfoList, an unknown sensor is no
// error here and gives an empty list.
int SensorConfigManager::GetSensorParamSets(const std::string& sensor,
                                            std::vector<std::shared_ptr<SensorInfo>>* out) const {
  if (out == nullptr) return AD_STATUS_NULL_POINTER;
  out->clear();
  const auto by_sensor = sensor_infos_.find(sensor);
  if (by_sensor == sensor_infos_.end()) return AD_STATUS_SUCCESS;
  for (const auto& [target, infos] : by_sensor->second) {
    (void)target;
    out->insert(out->end(), infos.begin(), infos.end());
  }
  return AD_STATUS_SUCCESS;
}

// Lists the stored extrinsics as (sensor, target) for building the frame tree. If both directions
// of a pair were loaded both appear, and the tree building then refuses them as a loop.
int SensorConfigManager::GetRelationshipPair(std::vector<std::pair<std::string, std::string>>* out) const {
  if (out == nullptr) return AD_STATUS_NULL_POINTER;
  out->clear();
  for (const auto& [sensor, targets] : extrinsics_) {
    for (const auto& [target, calib] : targets) {
      (void)calib;
      // An extrinsic of a sensor toward itself links no two frames.
      if (target == sensor) continue;
      ORV_DEBUG("RIGCONF") << "Relationship list: "
                           << "source: " << sensor << " "
                           << "target: " << target;
      out->emplace_back(sensor, target);
    }
  }
  return AD_STATUS_SUCCESS;
}

// Adds or replaces a camera intrinsic at run time. Only this table changes: a name known from here
// alone does not appear in GetAllSensorName or GetSensorParamSets, and the next reset removes it.
int SensorConfigManager::SetCameraInternalCalib(const std::string& name, const StructCamInternalCalib& calib) {
  // Stored as a detached copy, so the caller may go on changing its own matrices.
  camera_intrinsics_[name][name] = Detached(calib);
  ORV_INFO("RIGCONF") << "\33[1;36mNew added camera intrinsic param: " << name << "\33[0m";
  ORV_DEBUG("RIGCONF") << "New camera [" << name << "]"
                       << " "
                       << "K: " << calib.cam_K << " "
                       << "Dist: " << calib.cam_dist;
  return AD_STATUS_SUCCESS;
}

// --------------------------------------------------------------------------
// Camera control file

int SpecifyCameraControlConfigFile(CameraControl* control, const std::string& path) {
  // A given path is final: if it cannot be loaded the call fails, without falling back to the
  // environment variable.
  if (!path.empty()) {
    if (CerealMethod<CameraControl>::LoadJSON(path, control) == AD_STATUS_SUCCESS) return AD_STATUS_SUCCESS;
    ORV_WARN("RIGCONF") << "Fails to get camera control " << path;
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  ORV_INFO("RIGCONF") << "Try to get camera control config file from env.";
  // getenv tells an unset variable (null) from one set to an empty text.
  const char* env_path = std::getenv("CAMERA_CONTROL_CONFIG");
  if (env_path == nullptr) {
    ORV_ERROR("RIGCONF") << "No path named [CAMERA_CONTROL_CONFIG] found.";
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  // A variable set to an empty text gets this far and is handed to the loader like any other path.
  const std::string env_value(env_path);
  if (CerealMethod<CameraControl>::LoadJSON(env_value, control) == AD_STATUS_SUCCESS) return AD_STATUS_SUCCESS;
  ORV_WARN("RIGCONF") << "Fails to get camera control from env: " << env_value;
  return AD_STATUS_INVALID_ARGUMENTS;
}

}  // namespace sensorconfig
}  // namespace orvanta
