// Helpers shared by the virtual camera sender and receiver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/shm/virtual_camera_header.h"

namespace orvanta {
namespace sensor {
namespace vcam {

constexpr const char* kPrefix = "virtual_camera_";
constexpr const char* kSemSuffix = "_sem";
/// Longest receiver name: the receiver table keeps 63 characters.
constexpr std::size_t kMaxReceiverName = 63;

/// True when "virtual_camera_" + camera is a valid object name that leaves
/// room for every receiver semaphore name built from it.
bool IsValidCameraName(const std::string& camera);

/// Checks an image table read from shared memory or given by a caller: a sane
/// count, terminated names, positive geometry, and a total that fits the
/// format. On success stores the per-image configs and the byte sum of the
/// images. Returns false with `*reason` set otherwise.
bool CheckImageTable(const ImageTable& table, std::vector<ImageConfig>* configs, std::uint64_t* image_bytes,
                     std::string* reason);

}  // namespace vcam
}  // namespace sensor
}  // namespace orvanta
