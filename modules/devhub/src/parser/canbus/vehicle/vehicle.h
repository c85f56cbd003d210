// The software side of a drive-by-wire kit on the CAN bus: decodes the kit's
// report frames from the CAN buffer into one current vehicle report, and sends
// the latest command as periodic command frames, each command message on its
// own timer thread.
//
// Threads and locks:
//   * the owner (the CAN facade) calls Start, Stop, Join, Update and Receive;
//   * the parser thread takes the model's buffer consumer's frames in commit
//     order and calls dispatch, which writes the report under the report mutex;
//   * one timer thread per periodic command reads the command under the
//     command mutex and sends its frame after releasing it.
//   No code path holds both mutexes.
// Shutdown: Stop stops the parser thread (a WorkerThread) and the command
// timers (PeriodicTimers), which wake at once and end without sending again;
// the parser thread ends when the buffer is stopped (the owner stops it right
// after Stop) or after its next frame. Join waits for all threads, so it comes
// after Stop and the buffer's Stop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "devhub/data_type.h"
#include "devhub/driver_factory/driver_base.h"
#include "devhub/parser/canbus/vehicle_types.h"
#include "devhub/util/data_buffer.h"
#include "devhub/util/periodic_timers.h"
#include "devhub/util/worker_thread.h"
#include "groundwork/status.h"

namespace orvanta {
namespace sensor {

class Vehicle {
 public:
  Vehicle(const VehicleProperty& property, std::shared_ptr<DataBuffer<CanFrame>> buffer,
          std::shared_ptr<DriverBase<CanFrame>> driver);
  /// Stop, then Join. The buffer must have been stopped (or a frame must
  /// still come) for the parser thread to end.
  virtual ~Vehicle();
  Vehicle(const Vehicle&) = delete;
  Vehicle& operator=(const Vehicle&) = delete;

  /// Registers the buffer consumer and starts the command timers
  /// (initThreadPool). The consumer's status, or -40 when the timers fail.
  /// Called by Start.
  virtual adStatus_t Init();
  /// Replaces the command; the next cycle of each timer sends it.
  virtual adStatus_t Update(const StructVehicleCmd& cmd);
  /// Copies the current report; -16 for a null `report`. Before any report
  /// frame was decoded: timestamp 0, the model's name, everything else zero.
  virtual adStatus_t Receive(StructVehicleReport* report);
  /// Hands a frame to the CAN driver; its failure status is logged and returned.
  virtual adStatus_t Send(const CanFrame& frame);

  /// Init, then the parser thread. A model starts once: a second Start is
  /// refused with -4 and disturbs nothing; a model without buffer or driver
  /// gives -16.
  adStatus_t Start();
  /// Clears the running flags and wakes the timers; does not wait. 0.
  adStatus_t Stop();
  /// Joins the parser thread, then every timer thread in creation order. 0.
  adStatus_t Join();

 protected:
  /// Starts one timer per periodic command with createTimerCallback; 0.
  virtual adStatus_t initThreadPool(const VehicleProperty& property) = 0;
  /// Decodes one received frame into the report; other identifiers are
  /// ignored. Parser thread only.
  virtual void dispatch(const CanFrame* frame) = 0;

  /// Starts a thread that, while the timers run, waits `period_ms` and then
  /// calls `callback`. A Stop during the wait ends the thread without a call.
  adStatus_t createTimerCallback(unsigned int period_ms, std::function<void()> callback);
  /// The parser thread's body.
  void threadWorker();

  /// The latest command, read under the command mutex.
  StructVehicleCmd CurrentCommand();

  VehicleProperty property_;
  StructVehicleCmd command_;
  std::mutex command_mutex_;
  StructVehicleReport report_;
  std::mutex report_mutex_;

 private:
  PeriodicTimers timers_;
  std::shared_ptr<DataBuffer<CanFrame>> buffer_;
  unsigned int consumer_id_ = 0;
  std::shared_ptr<DriverBase<CanFrame>> driver_;
  WorkerThread parser_thread_;
  bool started_ = false;  // owner's thread only
};

}  // namespace sensor
}  // namespace orvanta
