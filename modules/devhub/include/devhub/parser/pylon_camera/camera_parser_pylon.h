// Stages the newest camera frame of a DataBuffer<RawData> in device memory.
//
// Each node holds the bytes of one camera frame and its receive stamp. The
// staging thread skips to the newest frame whenever it wakes and copies it
// into one device buffer of the buffer's element capacity (`data_size`);
// GetRawCameraData copies the staged frame, device to device, with its stamp.
//
// Threads and locks: one staging thread (a WorkerThread: Start/Join) writes
// the device buffer and the stamp under the frame lock; GetRawCameraData may
// be called from any thread and takes the same lock, so its stamp always
// matches the bytes it copies. Start, Stop, Join and the destructor are called from one
// controlling thread; a thread waiting for a frame ends once the owner stops
// the buffer (stop the parser, then the buffer, then join).
#pragma once

#include <cstdint>
#include <memory>

#include "devhub/data_type.h"
#include "devhub/gpu/device_memory.h"
#include "devhub/util/data_buffer.h"
#include "devhub/util/worker_thread.h"
#include "groundwork/status.h"

namespace orvanta {
namespace sensor {

class FrameStager;

class CameraParserPylon {
 public:
  /// Registers one consumer with `buffer` and allocates the device buffer
  /// (CUDA when a device answers, host memory otherwise).
  explicit CameraParserPylon(std::shared_ptr<DataBuffer<RawData>> const& buffer);
  /// Same, staging through `memory`.
  CameraParserPylon(std::shared_ptr<DataBuffer<RawData>> const& buffer, std::shared_ptr<DeviceMemory> memory);
  virtual ~CameraParserPylon();
  CameraParserPylon(const CameraParserPylon&) = delete;
  CameraParserPylon& operator=(const CameraParserPylon&) = delete;

  /// Starts the staging thread. -4 when a thread was started and not joined yet.
  virtual adStatus_t Start();
  /// Asks the thread to end at its next pass; does not wake a buffer wait.
  virtual adStatus_t Stop();
  /// Waits for the thread when one was started; 0 in every case.
  virtual adStatus_t Join();
  /// The staging loop; run only by the staging thread.
  virtual void threadWorker();

  /// Writes the staged frame's stamp (0 before any frame) through `stamp` and
  /// copies `size` bytes of it, cut to the device buffer's size, into the
  /// caller's device memory `dst`.
  void GetRawCameraData(unsigned char* dst, unsigned long* stamp, unsigned int size);

 private:
  WorkerThread thread_;
  bool registered_ = false;
  std::shared_ptr<DataBuffer<RawData>> buffer_;
  unsigned int consumer_id_ = 0;
  std::unique_ptr<FrameStager> stager_;  ///< device buffer, stamp and frame lock
};

}  // namespace sensor
}  // namespace orvanta
