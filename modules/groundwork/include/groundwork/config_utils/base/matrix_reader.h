// JSON form of a matrix in configuration files:
//   {"rows": 3, "cols": 3, "type": 5, "continuous": true,
//    "data": [[1, 0, 0], [0, 1, 0], [0, 0, 1]]}
// Whatever "type" says, the matrix loads as a rows x cols single-channel
// 32-bit float matrix (CV_32FC1); "type" and "continuous" are required but
// not used. "data" may hold more rows, or longer rows, than the matrix needs
// (the top-left block is taken); it may not hold fewer.
//
// Needs cereal and OpenCV core (link orv::cereal and orv::opencv_core).
#pragma once

#include "groundwork/config_utils/base/configuration_reader.h"

#include <opencv2/core/mat.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace cv {

/// Called by cereal for a cv::Mat member, with the archive inside the
/// matrix object. Throws cereal::Exception on a matrix that its data cannot
/// fill, so that the whole file fails.
inline void load(cereal::JSONInputArchive& archive, cv::Mat& mat) {
  int rows = 0;
  int cols = 0;
  int type = 0;
  bool continuous = false;
  std::vector<std::vector<double>> data;  // each number rounded to float once, below
  archive(cereal::make_nvp("rows", rows), cereal::make_nvp("cols", cols), cereal::make_nvp("type", type),
          cereal::make_nvp("continuous", continuous), cereal::make_nvp("data", data));
  (void)type;
  (void)continuous;

  if (rows < 0 || cols < 0) {
    throw cereal::Exception("matrix has a negative size: rows " + std::to_string(rows) + ", cols " +
                            std::to_string(cols));
  }
  // Checked before the matrix is allocated: the size must be backed by the
  // data actually present, so neither a huge size nor a short row leads to
  // an allocation or a read beyond the data.
  if (rows > 0 && cols > 0) {
    if (data.size() < static_cast<std::size_t>(rows)) {
      throw cereal::Exception("matrix data holds " + std::to_string(data.size()) + " rows, " +
                              std::to_string(rows) + " expected");
    }
    for (int i = 0; i < rows; ++i) {
      if (data[i].size() < static_cast<std::size_t>(cols)) {
        throw cereal::Exception("matrix data row " + std::to_string(i) + " holds " +
                                std::to_string(data[i].size()) + " numbers, " + std::to_string(cols) +
                                " expected");
      }
    }
  }

  mat.create(rows, cols, CV_32FC1);
  if (rows > 0 && cols > 0) {
    for (int i = 0; i < rows; ++i) {
      float* row = mat.ptr<float>(i);
      for (int j = 0; j < cols; ++j) row[j] = orvanta::common::utils::CheckedFloat("data", data[i][j]);
    }
  }
}

}  // namespace cv
