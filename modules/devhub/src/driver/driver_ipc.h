// Shared-memory driver: reads the frames that a replay writer stores in one
// frame channel (SharedMemIPC, handshake mode) into a data buffer, so that
// recorded device traffic re-enters the pipeline as a live driver would have
// produced it. Created by the driver factory for DriverType IPC from an
// IPCDriverConfig; for CAN buffers the factory wraps it in the 14-byte record
// converter.
//
// Each frame becomes one node, stamped with the stamp the writer stored
// (`use_frame_stamp`) or with the process clock at receipt. The receive thread
// sleeps in the channel's semaphore wait with a 1000 ms time-out, so Stop is
// seen within about 1 s. A frame that does not fit `frame_size` is dropped by
// the channel, which still frees the slot for the writer's next frame. Send
// does nothing and returns 0.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "common/shared_mem_ipc.h"
#include "devhub/driver_config.h"
#include "driver/receive_thread_driver.h"

namespace orvanta {
namespace sensor {

class DriverIPC : public ReceiveThreadDriver {
 public:
  /// Copies the configuration and opens (or creates) the channel. A channel
  /// that cannot be opened is logged and leaves the driver not initialised.
  explicit DriverIPC(const IPCDriverConfig& config);
  ~DriverIPC() override;

  /// The channel carries frames towards the driver only: does nothing, 0.
  adStatus_t Send(const RawData& data) override;

  /// Reads the next frame (waiting at most 1000 ms) into `data`; its length
  /// (0 or more), or -1 when no frame was read (`data` unchanged). Receive
  /// thread only.
  int GetPacket(RawData* data);

  /// A frame waits in the channel's slot, or the receive thread holds one it
  /// took and has not committed yet. Any thread.
  bool InputWaiting() override;

 private:
  void threadWorker() override;

  IPCDriverConfig config_;
  bool use_frame_stamp_ = false;
  std::shared_ptr<SharedMemIPC> channel_;
  /// Set once the receive thread took a frame from the channel, cleared when
  /// it comes back for the next one (the frame was committed by then).
  std::atomic<bool> in_hand_{false};
};

}  // namespace sensor
}  // namespace orvanta
