// The frame tree file: for each frame its parent and the transform into it.
//   {"tf_tree": {"version": "1.0", "tf_relationship": [
//      {"frame_id": "lidar_top", "parent_frame_id": "car_center", "transform": {matrix form}}]}}
#pragma once

// Before anything else that includes rapidjson.
#include "groundwork/config_utils/base/configuration_reader.h"
#include "groundwork/config_utils/base/matrix_reader.h"

#include <string>
#include <vector>

namespace orvanta {

struct StructFramePair {
  std::string frame_id;
  std::string parent_frame_id;
  cv::Mat transform;  // frame_id coordinates into parent_frame_id coordinates
};

struct StructTFTree {
  std::string version;  // read, not used
  std::vector<StructFramePair> tf_relationship;
};

void load(cereal::JSONInputArchive& archive, StructFramePair& pair);
void serialize(cereal::JSONInputArchive& archive, StructTFTree& tree);

}  // namespace orvanta
