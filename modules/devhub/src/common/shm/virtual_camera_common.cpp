#include "common/shm/virtual_camera_common.h"

#include <limits>

#include "common/utils/ipc_name.h"

namespace orvanta {
namespace sensor {
namespace vcam {

bool IsValidCameraName(const std::string& camera) {
  const std::string shm_name = kPrefix + camera;
  return common::utils::IsValidIpcName(shm_name) &&
         shm_name.size() + kMaxReceiverName + 4 <= common::utils::kMaxIpcNameLength;
}

bool CheckImageTable(const ImageTable& table, std::vector<ImageConfig>* configs, std::uint64_t* image_bytes,
                     std::string* reason) {
  std::vector<std::string> names;
  if (!table.GetAll(&names, configs)) {
    *reason = "image table damaged (count " + std::to_string(table.count()) + ")";
    return false;
  }
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < configs->size(); ++i) {
    const ImageConfig& c = (*configs)[i];
    const std::int64_t bytes = static_cast<std::int64_t>(c.height) * c.width * c.channels;
    // Channel counts are limited to what an 8-bit OpenCV matrix can hold.
    if (c.height <= 0 || c.width <= 0 || c.channels <= 0 || c.channels > 512 ||
        bytes > std::numeric_limits<std::int32_t>::max()) {
      *reason = "image " + std::to_string(i) + " has an invalid geometry " + std::to_string(c.height) + "x" +
                std::to_string(c.width) + "x" + std::to_string(c.channels);
      return false;
    }
    total += static_cast<std::uint64_t>(bytes);
  }
  if (total + 8 > std::numeric_limits<std::uint32_t>::max()) {
    *reason = "image set of " + std::to_string(total) + " bytes is too large";
    return false;
  }
  *image_bytes = total;
  return true;
}

}  // namespace vcam
}  // namespace sensor
}  // namespace orvanta
