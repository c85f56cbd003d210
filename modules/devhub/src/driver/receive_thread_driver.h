// The life cycle every byte-stream driver shares: callbacks, one receive
// thread (a WorkerThread) started by Start, stopped by Stop and joined by
// Join. A concrete driver opens its transport in its constructor (setting
// initialised_), reads packets in threadWorker while receive_thread() is
// running (its waits cut short by Stop through PauseFor), and calls Stop and
// Join in its destructor before it closes the transport.
#pragma once

#include "devhub/driver_factory/driver_base.h"
#include "devhub/util/worker_thread.h"

namespace orvanta {
namespace sensor {

class ReceiveThreadDriver : public DriverBase<RawData> {
 public:
  ~ReceiveThreadDriver() override;

  /// Refused with -4 once the receive thread was started.
  adStatus_t set_callback(GetFunc get, ReturnFunc ret) override;
  /// -4 when not initialised or when a thread was started and not joined yet,
  /// -64 without both callbacks; otherwise starts the receive thread.
  adStatus_t Start() override;
  /// Clears the running flag without waiting.
  adStatus_t Stop() override;
  /// Joins the receive thread when one was started.
  adStatus_t Join() override;

  bool initialised() const { return initialised_; }

 protected:
  /// `tag` and `not_inited_message` must be string literals (kept by pointer).
  ReceiveThreadDriver(const char* tag, const char* not_inited_message)
      : tag_(tag), not_inited_message_(not_inited_message) {}

  /// The receive thread's body; runs while receive_thread() is running.
  virtual void threadWorker() = 0;

  const WorkerThread& receive_thread() const { return receive_thread_; }

  bool initialised_ = false;

 private:
  const char* tag_;
  const char* not_inited_message_;
  WorkerThread receive_thread_;
};

}  // namespace sensor
}  // namespace orvanta
