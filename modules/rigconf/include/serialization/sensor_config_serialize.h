// Records of the sensor configuration folder.
//
// Every file of a device sub-folder is one sensor parameter set (SensorInfo):
// the sensor it belongs to, the sensor it relates to, the device kind, the
// parameter kind and, in `param`, one of the records below. Intrinsic and
// hardware sets name the sensor itself as target; extrinsic sets name the
// other sensor of the pair. The records are plain values: the configuration
// manager keeps them and hands out copies.
//
// Matrices read from files are single-channel 32-bit float (CV_32FC1).
#pragma once

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "groundwork/any.h"

namespace orvanta {

/// Hash of the NUL-terminated string `s` from position `pos` (>= 0, within the
/// string) to its end: 5381 for an empty tail, otherwise folded from the last
/// character to the first as h = (h * 33) ^ c, with c the character taken as
/// a signed 8-bit value widened to 32 bits. A null `s` hashes like "".
std::uint32_t StrHash(const char* s, std::int32_t pos);

// ---------------------------------------------------------------------------
// Lidar hardware description (the "property" of a hardware set of type
// "Lidar"). Angles in radians.

/// The reader refuses a correction whose numbers are not finite 32-bit floats,
/// or whose min_intensity lies above its max_intensity.
struct LaserCorrection {
  float rot_correction = 0.0f;
  float vert_correction = 0.0f;
  float dist_correction = 0.0f;
  bool two_pt_correction_available = false;
  float dist_correction_x = 0.0f;
  float dist_correction_y = 0.0f;
  float vert_offset_correction = 0.0f;
  float horiz_offset_correction = 0.0f;
  std::int32_t max_intensity = 255;
  std::int32_t min_intensity = 0;
  float focal_distance = 0.0f;
  float focal_slope = 0.0f;
  // Derived while reading, in single precision.
  float cos_rot_correction = 1.0f;
  float sin_rot_correction = 0.0f;
  float cos_vert_correction = 1.0f;
  float sin_vert_correction = 0.0f;
  std::int32_t laser_ring = 0;
};

/// Extra tables of an RS32 lidar, carried as read.
struct RsLidarAdditionalConfig {
  std::vector<std::vector<float>> intensity_cal;
  std::vector<std::vector<std::int32_t>> channel_num;
  std::vector<float> curves_rate;
  std::vector<std::int32_t> vert_angle;
  std::vector<std::int32_t> hori_angle;
};

struct LidarHardwareConfig {
  std::string lidar_type;
  float distance_resolution_m = 0.0f;
  /// Laser number -> correction. The first entry of a number in the file wins.
  std::map<std::int32_t, LaserCorrection> laser_corrections;
  /// As written in the file, which the reader refuses unless it lies within
  /// 1..the laser count of the model string (1..256 for a model it does not
  /// know). For a model with a decoder the corrections must describe each
  /// laser its packets carry (LidarLasersToDescribe); for another model the
  /// count is not compared with the corrections.
  std::int32_t num_lasers = 0;
  /// Empty, or an RsLidarAdditionalConfig when lidar_type is "RS32".
  Any additional_config;
};

/// Why the packet decoder of the lidar model `decoder_type` (a lidar_type
/// string) cannot turn `config` into finite points within the model's range;
/// empty when it can. It names the field (and the laser) and the bounds.
/// Every decoder of this system needs a correction for each laser its
/// packets carry (LidarLasersToDescribe) and no key besides, and each
/// laser's min_intensity at most its max_intensity. A Velodyne decoder also
/// reads the distance resolution (within half of the model's own count to
/// that count) and each laser's distance corrections, offsets and focal
/// distance (within half the model's range); the focal slope may take any
/// finite value, since the intensity is clamped to the laser's span. The
/// hardware reader holds a record to the decoder of its own lidar_type; a
/// parser to its own, which a calibration may pick otherwise.
std::string LidarHardwareRefusal(const LidarHardwareConfig& config, const std::string& decoder_type);

/// How many lasers (ids 0 to the count - 1) the packets that the decoder of
/// `decoder_type` reads carry, each of which `config` must describe: the
/// model's own count (16 for "VLP16db", 40 for "Pandar40", 64 for "Pandar64"
/// and "PandarQT"); for the VeloView strings, whose decoder serves 32 and 64
/// lasers, the record's num_lasers; 0 for a model string without a decoder.
std::int32_t LidarLasersToDescribe(const LidarHardwareConfig& config, const std::string& decoder_type);

// ---------------------------------------------------------------------------
// Camera and vehicle hardware records (the "property" of a hardware set).

/// Base of the camera attribute records. Records are always held by their
/// own type, never destroyed through this base.
class CameraConfig {
 public:
  virtual std::uint32_t Number() const { return number; }
  virtual bool IsSlave() const { return slave; }

  std::uint32_t number = 0;
  bool slave = false;
};

struct CameraFrameSkip {
  std::uint32_t frame_record_num = 0;
  std::uint32_t frame_skip_num = 0;
};

class IMX290Attr : public CameraConfig {
 public:
  std::string port;
  std::string framerate_in;
  std::string camera_type;
  std::string mask;
  std::string write_path;
  std::string max9286_address;
  std::string max9271_address;
  std::string sensor_address;
  std::string board;
  std::uint32_t i2c_device = 0;
  std::uint32_t csi_lanes = 0;
  bool serialize = false;
  std::uint32_t embedded_lines_top = 0;
  std::uint32_t embedded_lines_bottom = 0;
  CameraFrameSkip camera_frame_skip;
};

class IMXCustomAttr : public CameraConfig {
 public:
  std::string port;
  std::string rig_file_path;
  std::string isp_file_path;
  std::string serialize;
  std::string write_path;
  CameraFrameSkip camera_frame_skip;
};

class NvdwAttr : public CameraConfig {
 public:
  std::string port;
  std::string datatype;
  std::string protocal;
  std::string framerate_in;
  std::string camera_type;
  std::string mask;
  std::string serialize;
  std::string write_path;
  CameraFrameSkip camera_frame_skip;
};

struct CameraPylonId {
  std::string camera_name;
  std::string device_user_id;
  std::string param_set;
};

/// Also embedded by the camera recording dumper: `number` images per frame of
/// `width` x `height` pixels, `port_id` in its file names, files in
/// `write_path`. Change only together with that component.
class CameraPylonAttr : public CameraConfig {
 public:
  std::uint32_t port_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t buffer_size = 0;
  float framerate_in = 0.0f;
  std::string write_path;
  std::vector<CameraPylonId> cameras;
};

struct CameraZMQAttrEach {
  std::uint8_t id = 0;  // low 8 bits of the file's value
  std::string publish_ip;
  std::uint32_t publish_port = 0;
};

class CameraZMQAttr : public CameraConfig {
 public:
  std::string ip;
  std::uint32_t port_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float framerate_in = 0.0f;
  std::string write_path;
  std::vector<CameraZMQAttrEach> cameras;
};

class IPCCameraAttr : public CameraConfig {
 public:
  std::string port;
  /// The file's text, "_" and the id of the process that read the file.
  std::string process_idx;
};

struct VirtualAttr {
  std::string protocal;
  std::string datatype;
  std::string path;
  bool loop = false;
};

class VirtualAttrs : public CameraConfig {
 public:
  std::uint32_t Number() const override { return static_cast<std::uint32_t>(configs.size()); }
  bool IsSlave() const override { return false; }

  std::vector<VirtualAttr> configs;
};

/// Vehicle geometry, metres.
struct VehicleConfig {
  struct Wheel {
    float x = 0.0f;
    float y = 0.0f;
  };
  float car_center_height = 0.0f;
  float wheel_track = 0.0f;
  float wheel_base = 0.0f;
  Wheel front_right_wheel;
  Wheel front_left_wheel;
  Wheel back_right_wheel;
  Wheel back_left_wheel;
  float car_width = 0.0f;
  float car_length = 0.0f;
  float car_height = 0.0f;
  float front_axis_to_front_bumper = 0.0f;
  float rear_axis_to_rear_bumper = 0.0f;
};

// ---------------------------------------------------------------------------
// Camera control file: a table of named camera settings (one camera's data
// sheet per key). The member and the file's key keep the names that stored
// files and outside programs use.

struct CameraControl {
  struct Specification {
    std::string name;
    std::vector<std::int32_t> ids;
  };
  std::unordered_map<std::string, Specification> specification;
};

namespace sensorconfig {

enum SensorDeviceType : std::int32_t {
  DEVICE_CAMERA = 0,  // also every keyword that matches no other kind
  DEVICE_LIDAR = 1,
  DEVICE_GNSS = 2,
  DEVICE_CAN = 3,
  DEVICE_RADAR = 4,
  DEVICE_RELATIONAL = 5,
  DEVICE_RESERVED = 6,  // no keyword; only a string of the same hash selects it
  DEVICE_VEHICLE = 7,
  DEVICE_IMU = 8,
  DEVICE_DUAL_ANT = 9,
  DEVICE_ODOMETER = 10,
  DEVICE_UNKNOWN = 11,
};

enum SensorParamType : std::int32_t {
  PARAM_INTRINSIC = 0,  // also every keyword that matches no other kind
  PARAM_EXTRINSIC = 1,
  PARAM_HOMOGRAPHY = 2,
  PARAM_H_MATRIX = 3,
  PARAM_HARDWARE = 4,
  PARAM_UNKNOWN = 5,
};

/// One sensor parameter file.
class SensorInfo {
 public:
  virtual ~SensorInfo() = default;

  virtual bool IsIntrinsic() const;
  virtual bool IsExtrinsic() const;
  virtual bool IsHomography() const;
  virtual bool IsHmatrix() const;
  virtual bool IsHardware() const;
  virtual bool IsCamera() const;
  virtual bool IsLidar() const;
  virtual bool IsCan() const;
  virtual bool IsGnss() const;
  virtual bool IsRadar() const;
  virtual bool IsRelational() const;
  virtual bool IsVehicle() const;
  virtual bool IsImu() const;
  virtual bool IsDual_ant() const;
  virtual bool IsOdometer() const;
  /// "camera", "lidar", ... or "UNKNOWN" for kind 6, 11 and any other value.
  virtual std::string GetDeviceName() const;
  /// "intrinsic", ... "hardware", or "UNKNOWN".
  virtual std::string GetParamName() const;

  std::string sensor_name = "unknown";
  std::string target_sensor_name = "unknown";
  SensorDeviceType device_type = DEVICE_UNKNOWN;
  SensorParamType param_type = PARAM_UNKNOWN;
  /// The parameter record for the (device, parameter) kind, or empty.
  Any param;
};

/// Camera intrinsics. A copy-constructed record owns copies of the matrices.
struct StructCamInternalCalib {
  StructCamInternalCalib() = default;
  StructCamInternalCalib(const StructCamInternalCalib& other);
  StructCamInternalCalib& operator=(const StructCamInternalCalib& other) = default;

  std::uint32_t img_dist_w = 0;
  std::uint32_t img_dist_h = 0;
  std::string img_dist_type;
  cv::Mat cam_K;
  cv::Mat cam_dist;
};

/// Calibration of a sensor relative to its target sensor: `sensor_calib`
/// takes the sensor's coordinates into the target's. A copy-constructed record
/// owns a copy of the matrix.
struct StructExternalCalib {
  StructExternalCalib() = default;
  StructExternalCalib(const StructExternalCalib& other);
  StructExternalCalib& operator=(const StructExternalCalib& other) = default;

  cv::Mat sensor_calib;
  std::int64_t time_lag = 0;  // clock lag between the two sensors, as written
};

struct StructCamHomography {
  std::vector<cv::Point_<float>> src_quad;
  std::vector<cv::Point_<float>> dst_quad;
};

struct StructHMatrix {
  cv::Mat h_matrix;
};

struct StructCanCalib {
  double can_yaw_rate_scale = 0.0;
  double can_yaw_rate_offset = 0.0;
  double can_velocity_scale = 0.0;
  double can_velocity_offset = 0.0;
};

struct StructGnssCalib {
  double roll = 0.0;
  double pitch = 0.0;
  double yaw = 0.0;
  double heading = 0.0;
};

struct StructIMUCalib {
  double accel_bias[3] = {0.0, 0.0, 0.0};
  double gyro_bias[3] = {0.0, 0.0, 0.0};
  double accel_scale[3] = {0.0, 0.0, 0.0};
  double gyro_scale[3] = {0.0, 0.0, 0.0};
};

struct StructOdometerCalib {
  double speed_scale = 0.0;
};

struct StructDualantCalib {
  double heading_offset = 0.0;
};

/// Additional parameters of an RS32 lidar.
struct StructRsLidarAdditionalCalib {
  std::uint16_t status_port = 0;
  std::int32_t status_buffer_size = 0;
  bool is_open = false;
};

/// Additional parameters of a Pandar40, Pandar64 or PandarQT lidar.
struct StructHesaiLidarAdditionalCalib {
  std::int32_t time_zone = 0;        // hours
  std::uint64_t time_offset_ns = 0;  // time_zone in nanoseconds, two's complement when negative
  bool is_gps_time = false;
};

/// Largest receive buffer a lidar configuration may ask for (1 GiB).
constexpr std::uint32_t kMaxReceiveBufferBytes = 1U << 30;

/// Running configuration of one lidar.
struct StructLidarCalib {
  std::string lidar_type;
  bool is_open = false;
  std::string lidar_ids;
  std::string target_frame;
  std::string ip_addr;
  std::uint16_t port = 0;
  bool is_fusion = false;
  bool use_undist = false;
  double max_range_m = 0.0;
  double min_range_m = 0.0;
  double view_direction_rad = 0.0;
  double view_width_rad = 0.0;  // at most 2 pi after loading
  std::int32_t buffer_size = 0;
  std::int16_t max_output_count = 0;
  /// Receive buffer of the lidar's UDP socket in bytes (optional key
  /// "receive_buffer_bytes", at most kMaxReceiveBufferBytes); 0: the lidar
  /// model's default.
  std::uint32_t receive_buffer_bytes = 0;
  /// Azimuth window in hundredths of a degree (0 to 36000), counted in the
  /// opposite sense to view_direction_rad; start > end when it crosses 0.
  std::int32_t azimuth_start = 0;
  std::int32_t azimuth_end = 0;
  /// Index among the calibrated lidars in name order; set by the manager.
  std::uint8_t running_id = 0;
  /// Empty, a StructRsLidarAdditionalCalib or a StructHesaiLidarAdditionalCalib.
  Any additional_param;
};

/// A hardware entry: the kind text and the record it selects.
struct StructHardwareInfo {
  std::string type;
  /// IMX290Attr, IMXCustomAttr, CameraPylonAttr, CameraZMQAttr, NvdwAttr,
  /// VirtualAttrs, IPCCameraAttr, LidarHardwareConfig or VehicleConfig;
  /// empty for a kind text the reader does not know.
  Any property;
};

}  // namespace sensorconfig
}  // namespace orvanta
