#include "serialization/tf_tree.h"

namespace orvanta {

void load(cereal::JSONInputArchive& archive, StructFramePair& pair) {
  archive(cereal::make_nvp("frame_id", pair.frame_id), cereal::make_nvp("parent_frame_id", pair.parent_frame_id),
          cereal::make_nvp("transform", pair.transform));
}

void serialize(cereal::JSONInputArchive& archive, StructTFTree& tree) {
  archive(cereal::make_nvp("version", tree.version), cereal::make_nvp("tf_relationship", tree.tf_relationship));
}

}  // namespace orvanta
