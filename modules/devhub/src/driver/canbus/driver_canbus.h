// The CAN drivers: DriverBase<CanFrame> drivers that reach the bus through a
// CAN client, created and initialised when the driver starts.
//
//   DriverCanbus       one receive thread that asks the client for one frame
//                      after another and commits each frame with a non-zero
//                      identifier as a buffer node. Driver types
//                      DRIVEWORKS_CAN, KVASER_CAN and SOCKET_CAN.
//   DriverCanbusAsync  no thread: meant for a client that delivers frames
//                      itself through the producer callbacks. Driver type
//                      DATASPEED_CAN. No such client exists, so its start fails.
//
// Calling order: construct, set_callback, Start, Send from any thread while
// started, Stop, Join, destroy. A DriverCanbus that was stopped and joined can
// be started again; each Start builds a fresh client.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "devhub/canbus/can_client_property.h"
#include "devhub/data_type.h"
#include "devhub/driver_config.h"
#include "devhub/driver_factory/driver_base.h"
#include "devhub/util/worker_thread.h"
#include "driver/canbus/can_client/can_client.h"

namespace orvanta {
namespace sensor {

/// What both CAN drivers share: the client, created when the driver starts,
/// the callbacks that may be replaced only before that, and Send.
class CanbusDriverBase : public DriverBase<CanFrame> {
 public:
  /// Replaces both callbacks (empty ones accepted) while the driver is not
  /// started; -4 afterwards.
  adStatus_t set_callback(GetFunc get, ReturnFunc ret) override;
  /// The client's Send; -16 when no client was created yet.
  adStatus_t Send(const CanFrame& frame) override;

 protected:
  /// `send_tag`: the log tag of Send's refusal.
  CanbusDriverBase(const CanbusDriverConfig& config, const char* send_tag);
  /// Destroys the client under its mutex; the derived driver has stopped any
  /// thread that used it.
  ~CanbusDriverBase() override;
  /// Whether set_callback must refuse.
  virtual bool Started() const = 0;
  /// Initialises `fresh` and then puts it in place of the client (the
  /// previous client, destroyed there, closes its socket after the new one was
  /// opened). A client whose Init failed is kept all the same: its Send
  /// refuses. 0, or -40 when there is no client or its Init failed.
  adStatus_t InstallClient(std::unique_ptr<CanClient> fresh);

  const CanClientProperty property_;
  /// Guards the client pointer between Send (any thread) and InstallClient.
  std::mutex client_mutex_;
  std::unique_ptr<CanClient> client_;

 private:
  const char* const send_tag_;
};

class DriverCanbus : public CanbusDriverBase {
 public:
  explicit DriverCanbus(const CanbusDriverConfig& config);
  ~DriverCanbus() override;

  /// Creates and initialises a new client (destroying the previous one).
  /// 0, or -40 when no client exists for the type or its Init fails.
  adStatus_t Init();
  /// Init, the callback check (-64), then the receive thread. -4 while a
  /// receive thread of an earlier start has not been joined.
  adStatus_t Start() override;
  /// Clears the running flag; the thread ends after its current receive
  /// (at most about half a second).
  adStatus_t Stop() override;
  /// Waits for the receive thread; 0 in every case.
  adStatus_t Join() override;

 private:
  /// Until Join: set_callback refuses.
  bool Started() const override { return receive_thread_.started(); }
  void threadWorker();

  /// The receive thread uses the client without its mutex: Init never runs
  /// while the thread exists.
  WorkerThread receive_thread_;
};

/// Can only fail today: no client delivers frames through callbacks, so Init
/// and Start return -40 after the callback check. Kept for the driver type's
/// slot in the factory.
class DriverCanbusAsync : public CanbusDriverBase {
 public:
  explicit DriverCanbusAsync(const CanbusDriverConfig& config);

  /// The callback check (-64), then a client from the callback overload of
  /// the client factory (none exists: -40) and its Init (-40).
  adStatus_t Init();
  adStatus_t Start() override;
  adStatus_t Stop() override;
  adStatus_t Join() override;

 private:
  bool Started() const override { return started_.load(); }

  std::atomic<bool> started_{false};
};

}  // namespace sensor
}  // namespace orvanta
