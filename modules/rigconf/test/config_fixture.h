// Helpers for tests that write small configuration files into a temporary
// folder, removed again when the fixture ends.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>

#include <opencv2/core/mat.hpp>
#include <string>

#include "groundwork/testing/temp_dir.h"

namespace orvanta {
namespace testing {

/// JSON members by name, each with its value's JSON text. Tests override or
/// erase members to build faulty records.
using Members = std::map<std::string, std::string>;

inline std::string Object(const Members& members) {
  std::string text = "{";
  for (const auto& [name, value] : members) {
    if (text.size() > 1) text += ", ";
    text += "\"" + name + "\": " + value;
  }
  return text + "}";
}

inline std::string Quote(const std::string& text) { return "\"" + text + "\""; }

/// A sensor parameter file; `param` is the JSON text of "param", or empty to
/// leave the member out.
inline std::string SensorFile(const std::string& sensor, const std::string& target, const std::string& device,
                              const std::string& param_type, const std::string& param) {
  Members members{{"sensor_name", Quote(sensor)},
                  {"target_sensor_name", Quote(target)},
                  {"device_type", Quote(device)},
                  {"param_type", Quote(param_type)}};
  if (!param.empty()) members["param"] = param;
  return Object({{"sensor_info", Object(members)}});
}

/// A matrix object of the configuration files, rows x cols from `data`.
inline std::string Matrix(int rows, int cols, const std::string& data, int type = 5) {
  return Object({{"rows", std::to_string(rows)},
                 {"cols", std::to_string(cols)},
                 {"type", std::to_string(type)},
                 {"continuous", "true"},
                 {"data", data}});
}

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>("rigconf_test");
    ASSERT_FALSE(dir_->path().empty());
    root_ = dir_->path();
  }
  void TearDown() override { dir_.reset(); }

  /// Writes `text` to `relative` under the folder (creating parent folders)
  /// and returns the full path.
  std::string Write(const std::string& relative, const std::string& text) { return dir_->Write(relative, text); }

  std::unique_ptr<TempDir> dir_;
  std::string root_;
};

}  // namespace testing
}  // namespace orvanta

namespace orvanta {
namespace testing {

/// "[[a, b], [c, d]]" of a float matrix, every value exact.
inline std::string MatrixData(const cv::Mat& m) {
  std::string text = "[";
  for (int i = 0; i < m.rows; ++i) {
    text += i == 0 ? "[" : ", [";
    for (int j = 0; j < m.cols; ++j) {
      char value[32];
      std::snprintf(value, sizeof(value), "%.9g", static_cast<double>(m.at<float>(i, j)));
      text += (j == 0 ? "" : ", ") + std::string(value);
    }
    text += "]";
  }
  return text + "]";
}

/// An extrinsic parameter file of `sensor` toward `target`.
inline std::string ExtrinsicFile(const std::string& sensor, const std::string& target, const cv::Mat& m,
                          long time_lag = 0, const std::string& device = "lidar") {  // NOLINT(runtime/int)
  return SensorFile(sensor, target, device, "extrinsic",
                    Object({{"time_lag", std::to_string(time_lag)},
                            {"sensor_calib", Matrix(m.rows, m.cols, MatrixData(m))}}));
}

}  // namespace testing
}  // namespace orvanta
