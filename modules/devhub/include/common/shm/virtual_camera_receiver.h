// The reading end of a virtual camera channel (see virtual_camera_header.h).
//
//   VirtualCameraReceiverIPC receiver("cam0", "viewer", true);
//   receiver.Open();                                 // optional: waits for a sender
//   std::vector<cv::Mat> images; std::uint64_t stamp;
//   while (receiver.GetImagesTimed(&images, &stamp, 100) == 0) { ... }
//
// Receiver names are at most 63 letters, digits, '_', '-' or '.'; a camera
// holds at most four receivers, and one live receiver per name: a second one
// of a name already registered by a live process stays unregistered (ERROR).
// A receiver that ended without detaching (killed) is dropped from the table
// by the next process that attaches, and one restarted under its name takes
// its place. One thread at a time uses a receiver.
// Status -46 (no entry in the status table) means "not registered or not
// ready".
//
// Each image set is handed out at most once: a wake-up that finds no set
// newer than the last one handed out waits on, and a timed wait that ends
// without a wake-up still takes a set this receiver has not handed out.
// Timed waits follow the monotonic clock.
#pragma once

#include <semaphore.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "common/shm/virtual_camera_header.h"
#include "devhub/util/worker_thread.h"
#include "groundwork/status.h"

namespace orvanta {
namespace common {
namespace utils {
class ShmAttachment;
}  // namespace utils
}  // namespace common

namespace sensor {

class VirtualCameraReceiverIPC {
 public:
  VirtualCameraReceiverIPC(const std::string& camera, const std::string& receiver_name,
                           const bool& use_sender_stamp);
  ~VirtualCameraReceiverIPC();
  VirtualCameraReceiverIPC(const VirtualCameraReceiverIPC&) = delete;
  VirtualCameraReceiverIPC& operator=(const VirtualCameraReceiverIPC&) = delete;

  /// Blocks until a sender has set the channel up. 0, or -46 when not registered.
  adStatus_t Open();
  bool is_open() const { return registered && mem_ready; }

  adStatus_t GetImageIds(std::vector<std::string>* names);
  adStatus_t GetImageConfig(std::vector<std::string>* names, std::vector<ImageConfig>* configs);
  adStatus_t GetImageConfig(std::vector<ImageConfig>* configs);

  /// Waits for the next image set and copies its stamp and images. Pass an
  /// empty vector or the one an earlier call filled (its matrices are reused).
  adStatus_t GetImages(std::vector<cv::Mat>* images, std::uint64_t* stamp);
  /// The same, waiting at most `timeout_ms` (-62 on timeout).
  adStatus_t GetImagesTimed(std::vector<cv::Mat>* images, std::uint64_t* stamp, const int& timeout_ms);

  /// Maps the whole object once a sender has sized it. Caller holds the read lock.
  adStatus_t init_mem();
  /// The opening thread's body: tries init_mem every 100 ms until it
  /// succeeds or the receiver is destroyed.
  void open_thread_worker();

 private:
  struct Mapping {
    VirtualCameraHeader* header;
    std::uint64_t* payload;
  };
  /// The current mapping, read under map_mutex_ (the opening thread may
  /// replace it).
  Mapping CurrentMapping();
  /// The object still holds every byte mapped here; logs when it does not.
  bool Intact();
  adStatus_t WaitAndCopy(std::vector<cv::Mat>* images, std::uint64_t* stamp, const int* timeout_ms);
  /// Waits for the sender's post until `deadline` (nullptr: without limit,
  /// in slices that look whether the block or semaphore was cut short).
  /// `posted` tells whether it came; an error only for a cut or the clock.
  adStatus_t WaitForPost(const struct timespec* deadline, bool* posted);
  /// The image table of the block, checked, with the block mapped as far as
  /// it describes. Caller holds the read lock.
  adStatus_t CheckedTable(std::vector<ImageConfig>* configs);
  adStatus_t MapAtLeast(std::size_t required);
  /// Registers under the attach lock and the write lock, with `mapped` bytes
  /// of the object mapped; false, logged, when this receiver may not
  /// register (nothing of its own is left behind then).
  bool Register(std::size_t mapped);
  /// True when the set now in the block (`number`, `set_stamp`) is one this
  /// receiver has not handed out; `posted`: the sender announced a set.
  bool IsNewSet(std::uint32_t number, std::uint64_t set_stamp, bool posted) const;

  std::string shm_name;
  VirtualCameraHeader* header = nullptr;
  std::uint64_t* payload = nullptr;
  bool registered = false;
  WorkerThread open_thread;
  std::mutex open_mutex;  // with open_cv: Open waits for the opening thread
  std::condition_variable open_cv;
  bool use_sender_stamp = false;
  std::atomic<bool> mem_ready{false};
  std::string receiver_name;
  sem_t* sem = nullptr;
  std::unique_ptr<common::utils::ShmAttachment> attachment_;  // the descriptor, the live-user mark, the mappings
  bool last_user_ = false;  // this receiver's detach removed the channel
  int sem_mark_fd_ = -1;  // holds the shared flock that shows this receiver alive

  // The set handed out last (or in the block when this receiver registered).
  std::uint32_t last_set_ = 0;
  std::uint64_t last_stamp_ = 0;

  std::mutex map_mutex_;  // guards header, payload and the mapping swap between caller and opening thread
};

}  // namespace sensor
}  // namespace orvanta
