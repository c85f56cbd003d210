// Helpers of the facade tests: a temporary configuration folder with lidar
// hardware records, a test consumer on a facade's buffer, and a hang guard
// for calls that must return promptly.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "devhub/util/data_buffer.h"
#include "groundwork/testing/temp_dir.h"
#include "rigconf/ad_transform.h"
#include "rigconf/rigconf.h"

namespace orvanta {
namespace testing {

/// Runs `call` on another thread and waits for it up to `limit` (a hang
/// guard, never a timing claim). False when it did not return in time; the
/// call is then left running and the test fails.
inline bool ReturnsWithin(std::function<void()> call, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto done = std::async(std::launch::async, std::move(call));
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "call did not return within the hang guard";
    // The future's destructor would block; keep it alive instead.
    new std::future<void>(std::move(done));
    return false;
  }
  done.get();
  return true;
}

/// A configuration folder that the configuration manager loads; removed at
/// the end.
class ConfigFolder {
 public:
  ConfigFolder() : dir_("sensor_facade_test"), root_(dir_.path()) { sensorconfig::ResetSensorConfigManager(); }
  ~ConfigFolder() { sensorconfig::ResetSensorConfigManager(); }

  /// A hardware record with `lasers` lasers: laser i has vertical correction
  /// 0.01 * i rad (laser 0 level), no rotation correction and ring i.
  void AddLidarHardware(const std::string& name, const std::string& type, int lasers) {
    std::string corrections;
    for (int i = 0; i < lasers; ++i) {
      if (i > 0) corrections += ", ";
      corrections += "{\"key\": " + std::to_string(i) + ", \"value\": {\"rot_correction\": 0, \"vert_correction\": " +
                     std::to_string(0.01 * i) + ", \"laser_ring\": " + std::to_string(i) + "}}";
    }
    const std::string property = "{\"lidar_type\": \"" + type + "\", \"distance_resolution_m\": 0.002, \"num_lasers\": " +
                                 std::to_string(lasers) + ", \"laser_corrections\": [" + corrections + "]}";
    const std::string text = "{\"sensor_info\": {\"sensor_name\": \"" + name + "\", \"target_sensor_name\": \"" +
                             name + "\", \"device_type\": \"lidar\", \"param_type\": \"hardware\", \"param\": " +
                             "{\"type\": \"Lidar\", \"property\": " + property + "}}}";
    std::filesystem::create_directories(root_ + "/lidar");
    std::ofstream(root_ + "/lidar/" + name + "_hardware.json") << text;
  }
  void Load() { ASSERT_EQ(sensorconfig::SensorConfigManager::GetInstance()->Init(root_), 0); }
  const std::string& root() const { return root_; }

 private:
  TempDir dir_;
  std::string root_;
};

/// A consumer of a facade's buffer that the test drains without blocking.
template <typename T>
class BufferTap {
 public:
  explicit BufferTap(std::shared_ptr<sensor::DataBuffer<T>> buffer) : buffer_(std::move(buffer)) {
    EXPECT_EQ(buffer_->RegisterConsumer(&id_), 0);
  }
  /// Takes every node that is ready now.
  template <typename F>
  void Drain(F&& each) {
    while (buffer_->Pending(id_) > 0) {
      std::shared_ptr<sensor::DataBufferNode<T>> node;
      buffer_->GetConsumerPtr(id_, &node);
      if (!node) break;
      each(*node->data);
    }
  }

 private:
  std::shared_ptr<sensor::DataBuffer<T>> buffer_;
  unsigned int id_ = 0;
};

}  // namespace testing
}  // namespace orvanta
