// The transport driver interface every driver of the sensor library follows.
//
// Contract of a concrete driver (the factory creates it and binds its
// callbacks to the sensor's data buffer):
//   * constructor(config const&): copies the configuration and opens the
//     transport; a failure is logged and leaves the driver uninitialised.
//   * set_callback(get, ret): refused with -4 ("Can't set callback after thread
//     started" and the status line) once the receive thread was started,
//     otherwise stores both and returns 0.
//   * Start(): not initialised -> -4; a missing callback -> "Empty get callback
//     or return callback" and -64; otherwise sets the running flag, then the
//     thread-started flag, starts the receive thread and returns 0.
//   * Stop(): clears the running flag, returns 0 without waiting.
//   * Join(): joins the receive thread when one was started, clears the
//     thread-started flag, returns 0.
//   * destructor: Stop, Join, close the transport.
// A driver with a receive thread keeps it in a WorkerThread
// (devhub/util/worker_thread.h), which holds the running flag, the
// thread-started flag and the thread; the transport state belongs to the
// concrete driver. The byte-stream drivers share that life cycle through
// ReceiveThreadDriver, and their thread runs ReceiveLoop with their own
// packet read.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "devhub/data_type.h"
#include "devhub/util/data_buffer.h"
#include "devhub/util/worker_thread.h"
#include "groundwork/log.h"
#include "groundwork/status.h"

namespace orvanta {
namespace sensor {

namespace driver_log {
// "the data buffer handed out no node", rate-limited (compiled in devhub).
void EmptyProducerNode();
}  // namespace driver_log

template <typename T>
class DriverBase {
 public:
  using NodePtr = std::shared_ptr<DataBufferNode<T>>;
  /// Hands out an empty node to fill (the buffer's producer side).
  using GetFunc = std::function<NodePtr()>;
  /// Commits a filled node.
  using ReturnFunc = std::function<void(const NodePtr&)>;

  DriverBase() = default;
  DriverBase(const DriverBase&) = delete;
  DriverBase& operator=(const DriverBase&) = delete;
  virtual ~DriverBase() = default;

  virtual adStatus_t set_callback(GetFunc get, ReturnFunc ret) = 0;
  virtual adStatus_t Start() = 0;
  virtual adStatus_t Stop() = 0;
  virtual adStatus_t Join() = 0;
  virtual adStatus_t Send(const T& data) = 0;
  /// False for every concrete driver; decorators forward it.
  virtual bool is_ready() { return false; }
  /// Whether a frame waits at the driver's source that it has not committed
  /// to the buffer yet (a replay channel's untaken frame, or the one its
  /// receive thread holds): its reader's view of "nothing more came" must
  /// wait for it. False for a driver that cannot tell (a device's socket).
  virtual bool InputWaiting() { return false; }

 protected:
  bool HasCallbacks() const { return static_cast<bool>(get_func) && static_cast<bool>(return_func); }

  /// The receive loop of a byte-stream driver, run on `thread`. While it is
  /// running: takes a node, calls `read_packet(T*)` on its element until it
  /// returns a positive length or Stop comes, and commits the node if still
  /// running (a node read after Stop is dropped and its element goes back to
  /// the pool). An empty node from the buffer is logged (rate-limited) and
  /// asked for again after 1 ms. Call only with both callbacks set.
  template <typename ReadPacket>
  void ReceiveLoop(const WorkerThread& thread, ReadPacket&& read_packet) {
    while (thread.running()) {
      NodePtr node = get_func();
      if (!node || node->data == nullptr) {
        driver_log::EmptyProducerNode();
        thread.PauseFor(std::chrono::milliseconds(1));
        continue;
      }
      while (read_packet(node->data) <= 0 && thread.running()) {
      }
      if (thread.running()) return_func(node);
      node.reset();
    }
  }

  GetFunc get_func;
  ReturnFunc return_func;
};

}  // namespace sensor
}  // namespace orvanta
