// Test support for the lidar node's tests: the configuration folder of a
// set of lidars, VLP-16 packets, the points of a published cloud, and names
// of this test process's own.
#pragma once

#include <sensor_msgs/PointCloud2.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "groundwork/testing/temp_dir.h"

namespace orvanta {
namespace ros_ad {

struct LidarSpec {
  std::string name;
  std::string type;  // "VLP16db", "Pandar40", "Pandar64" or "PandarQT"
  bool is_open = true;
  bool is_fusion = false;
  std::string target_frame;
  std::uint16_t port = 0;
  float offset[3] = {0, 0, 0};  // the lidar's position in car_center
  /// How often a kept revolution may be handed out before it is cleared.
  int max_output_count = 30000;
  /// Hesai lidars: the packets carry the device's own time (is_gps_time).
  bool device_time = false;
  /// Motion compensation with the localization's poses.
  bool use_undist = false;
};

inline bool IsHesai(const std::string& type) { return type.rfind("Pandar", 0) == 0; }

/// Lasers of a lidar type as the configuration describes them.
inline int Lasers(const std::string& type) {
  if (type == "Pandar40") return 40;
  return IsHesai(type) ? 64 : 16;
}

inline std::string HardwareFile(const LidarSpec& l, int lasers) {
  std::string corrections;
  for (int i = 0; i < lasers; ++i) {
    if (i > 0) corrections += ", ";
    corrections += "{\"key\": " + std::to_string(i) +
                   ", \"value\": {\"rot_correction\": 0, \"vert_correction\": " + std::to_string(0.01 * i) +
                   ", \"laser_ring\": " + std::to_string(i) + "}}";
  }
  return "{\"sensor_info\": {\"sensor_name\": \"" + l.name + "\", \"target_sensor_name\": \"" + l.name +
         "\", \"device_type\": \"lidar\", \"param_type\": \"hardware\", \"param\": {\"type\": \"Lidar\", "
         "\"property\": {\"lidar_type\": \"" +
         l.type + "\", \"distance_resolution_m\": 0.002, \"num_lasers\": " + std::to_string(lasers) +
         ", \"laser_corrections\": [" + corrections + "]}}}}";
}

inline std::string CalibFile(const LidarSpec& l) {
  std::string param = "{\"lidar_type\": \"" + l.type + "\", \"is_open\": " + (l.is_open ? "true" : "false") +
                      ", \"lidar_ids\": \"" + l.name + "_ids\", \"is_fusion\": " + (l.is_fusion ? "true" : "false") +
                      ", \"use_undist\": " + (l.use_undist ? "true" : "false") + ", \"max_range_m\": 200.0, \"min_range_m\": 0.5, "
                      "\"view_direction_rad\": 0.0, \"view_width_rad\": 6.3, \"target_frame\": \"" +
                      l.target_frame + "\", \"ip_addr\": \"127.0.0.1\", \"port\": " + std::to_string(l.port) +
                      ", \"buffer_size\": 256, \"max_output_count\": " + std::to_string(l.max_output_count);
  if (IsHesai(l.type)) {
    param += std::string(", \"additional_param\": {\"is_gps_time\": ") + (l.device_time ? "true" : "false") +
             ", \"time_zone\": 0}";
  }
  param += "}";
  return "{\"sensor_info\": {\"sensor_name\": \"" + l.name + "\", \"target_sensor_name\": \"" + l.name +
         "\", \"device_type\": \"lidar\", \"param_type\": \"intrinsic\", \"param\": " + param + "}}";
}

inline std::string ExtrinsicFile(const LidarSpec& l) {
  char data[256];
  std::snprintf(data, sizeof(data), "[[1, 0, 0, %g], [0, 1, 0, %g], [0, 0, 1, %g], [0, 0, 0, 1]]",
                static_cast<double>(l.offset[0]), static_cast<double>(l.offset[1]), static_cast<double>(l.offset[2]));
  return "{\"sensor_info\": {\"sensor_name\": \"" + l.name +
         "\", \"target_sensor_name\": \"car_center\", \"device_type\": \"lidar\", \"param_type\": \"extrinsic\", "
         "\"param\": {\"time_lag\": 0, \"sensor_calib\": {\"rows\": 4, \"cols\": 4, \"type\": 5, \"continuous\": "
         "true, \"data\": " +
         std::string(data) + "}}}}";
}

inline void WriteConfig(const orvanta::testing::TempDir& dir, const std::vector<LidarSpec>& lidars) {
  for (const LidarSpec& l : lidars) {
    dir.Write("lidar/" + l.name + "_calib.json", CalibFile(l));
    if (!l.is_open) continue;
    dir.Write("lidar/" + l.name + "_hardware.json", HardwareFile(l, Lasers(l.type)));
    dir.Write("lidar/" + l.name + "_extrinsic.json", ExtrinsicFile(l));
  }
}

/// VLP-16 (1206 bytes): 12 blocks at `azimuth` + 0.2 degrees each, every
/// record at `distance` x 2 mm (5 m by default) and of `intensity`.
inline std::vector<std::uint8_t> Vlp16Packet(std::uint16_t azimuth, std::uint16_t distance = 2500,
                                             std::uint8_t intensity = 50) {
  std::vector<std::uint8_t> p(1206, 0);
  for (int k = 0; k < 12; ++k) {
    std::uint8_t* block = &p[100 * k];
    const std::uint16_t a = static_cast<std::uint16_t>((azimuth + 20 * k) % 36000);
    block[0] = 0xFF;
    block[1] = 0xEE;
    block[2] = static_cast<std::uint8_t>(a & 0xFF);
    block[3] = static_cast<std::uint8_t>(a >> 8);
    for (int r = 0; r < 32; ++r) {
      block[4 + 3 * r] = static_cast<std::uint8_t>(distance & 0xFF);
      block[5 + 3 * r] = static_cast<std::uint8_t>(distance >> 8);
      block[6 + 3 * r] = intensity;
    }
  }
  return p;
}

struct Point {
  float x, y, z, intensity;
  std::uint16_t ring;
};

inline std::vector<Point> Points(const sensor_msgs::PointCloud2& msg) {
  std::vector<Point> out;
  for (std::size_t i = 0; i + 1 <= msg.width && (i + 1) * msg.point_step <= msg.data.size(); ++i) {
    const std::uint8_t* p = &msg.data[i * msg.point_step];
    Point point{};
    std::memcpy(&point.x, p, 4);
    std::memcpy(&point.y, p + 4, 4);
    std::memcpy(&point.z, p + 8, 4);
    std::memcpy(&point.intensity, p + 16, 4);
    std::memcpy(&point.ring, p + 20, 2);
    out.push_back(point);
  }
  return out;
}

/// `stem` made unique to this test process.
inline std::string Unique(const std::string& stem) { return stem + "_" + std::to_string(::getpid()); }

}  // namespace ros_ad
}  // namespace orvanta
