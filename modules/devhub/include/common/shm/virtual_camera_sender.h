// The writing end of a virtual camera channel (see virtual_camera_header.h).
//
//   ImageTable table;
//   table.Append("front", ImageConfig(1080, 1920, 3));
//   VirtualCameraSenderIPC sender("cam0", table);
//   sender.SetImages(frames, stamp_us_times_1000);   // or SetImages(buffer, 8 + bytes)
//
// Each image set is written once under the channel's write lock, with the
// next set number in the header, and every receiver that has read the
// previous set is woken. The sender opens the semaphores of the receivers the
// header lists but never creates one: a receiver's semaphore is its own. One
// thread at a time uses a sender.
#pragma once

#include <semaphore.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "common/shm/virtual_camera_header.h"
#include "groundwork/log.h"
#include "groundwork/status.h"

namespace orvanta {
namespace common {
namespace utils {
class ShmAttachment;
}  // namespace utils
}  // namespace common

namespace sensor {

class VirtualCameraSenderIPC {
 public:
  VirtualCameraSenderIPC(const std::string& camera, const ImageTable& images);
  ~VirtualCameraSenderIPC();
  VirtualCameraSenderIPC(const VirtualCameraSenderIPC&) = delete;
  VirtualCameraSenderIPC& operator=(const VirtualCameraSenderIPC&) = delete;

  /// Writes stamp / 1000 and one continuous 8-bit matrix per table entry, of
  /// the entry's geometry. 0, or -4 (not ready, count or geometry mismatch).
  /// A sender that is not ready says so once, then at most every 5 s with
  /// the number of sets it dropped.
  /// With no receiver registered nothing is written.
  adStatus_t SetImages(const std::vector<cv::Mat>& images, std::uint64_t stamp);

  /// Writes `size` bytes unchanged: an 8-byte stamp followed by the images in
  /// table order. `size` must be 8 + the images' byte sum.
  adStatus_t SetImages(const std::uint8_t* buffer, std::uint64_t size);

  /// Re-reads the receiver table when a receiver registered or left.
  adStatus_t update_receiver();

  bool is_ready() const { return ready; }

 private:
  adStatus_t Publish(const std::uint8_t* const* sources, const std::size_t* lengths, std::size_t count,
                     const std::uint64_t* stamp);
  void CloseReceivers();
  /// True (said once, then with a count at most every few seconds) when
  /// this sender is not ready.
  bool RefusedNotReady();

  std::string shm_name;
  VirtualCameraHeader* header = nullptr;
  std::uint64_t* payload = nullptr;
  bool ready = false;
  ImageTable images;
  std::map<std::string, sem_t*> receiver_sems;
  bool receivers_loaded = false;
  std::vector<ImageConfig> configs_;
  std::uint64_t image_bytes_ = 0;
  std::unique_ptr<common::utils::ShmAttachment> attachment_;  // carries the live-user mark
  bool last_user_ = false;  // this sender's detach removed the channel
  std::string camera_;  // as given
  log_detail::TimeLimitSite not_ready_lines_;  // "Not ready" of SetImages
};

}  // namespace sensor
}  // namespace orvanta
