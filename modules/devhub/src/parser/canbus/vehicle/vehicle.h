// The software side of a drive-by-wire kit on the CAN bus: decodes the kit's
// report frames from the CAN buffer into one current vehicle report, and sends
// the latest command as periodic command frames, each command message on its
// own timer thread.
//
// Reports in order: the report frames of one stamp (one cycle of the kit's
// messages as recorded, or one frame as a live bus stamps each) make one
// report, stamped with it. A report is complete when a report frame of
// another stamp is decoded, or when no report frame came for the quiet time
// its taker gives and no frame waits in the buffer for the parser (in a
// replay also: the replay clock passed the report's stamp and no frame waits
// at the driver's source, so that a replay paused or held back between two
// frames of one cycle does not cut the cycle short); every
// complete report is kept, in decode order, until TakeReports hands it out,
// each once. The queue holds kVehicleReportQueueCapacity reports; a report
// completed while it is full pushes out the oldest, and those are counted. A
// late frame of the report completed last (its cycle went quiet in the
// middle) updates the state without making a second report of that stamp:
// the next report carries it, and the frame is counted (TakeReports), since
// the report of its own cycle went out without it.
//
// Threads and locks:
//   * the owner (the CAN facade) calls Start, Stop, Join, Update, Receive and
//     TakeReports;
//   * the parser thread takes the model's buffer consumer's frames in commit
//     order and calls dispatch, which writes the report under the report mutex;
//   * one timer thread per periodic command reads the command under the
//     command mutex and sends its frame after releasing it.
//   No code path holds both mutexes.
// Stale commands: once the owner set a command timeout, a command that has
// not been replaced for longer than that goes out in the released, disabled
// form of each actuator (the form a non-finite value already gets), so that a
// dead commanding node cannot keep the kit on its last throttle, brake or
// steering. A fresh Update ends it.
// Shutdown: Stop stops the parser thread (a WorkerThread) and the command
// timers (PeriodicTimers), which wake at once and end without sending again;
// the parser thread ends when the buffer is stopped (the owner stops it right
// after Stop) or after its next frame. Join waits for all threads, so it comes
// after Stop and the buffer's Stop.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <ios>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devhub/data_type.h"
#include "devhub/driver_factory/driver_base.h"
#include "devhub/parser/canbus/vehicle_types.h"
#include "devhub/util/data_buffer.h"
#include "devhub/util/periodic_timers.h"
#include "devhub/util/worker_thread.h"
#include "groundwork/log.h"
#include "groundwork/status.h"

namespace orvanta {
namespace sensor {

class Vehicle {
 public:
  /// `name`: the model's name in its reports.
  Vehicle(const VehicleProperty& property, std::shared_ptr<DataBuffer<CanFrame>> buffer,
          std::shared_ptr<DriverBase<CanFrame>> driver, std::string name = std::string());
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

  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  /// Commands older than `timeout` (counted from their Update) are sent
  /// released and disabled; a zero timeout (the default) keeps a command for
  /// ever. `clock` replaces the steady clock (tests), also for the quiet
  /// time of TakeReports; empty: the steady clock.
  /// Call before Start.
  void SetCommandTimeout(std::chrono::nanoseconds timeout, SteadyClock clock = SteadyClock());
  /// Copies the current report; -16 for a null `report`. Before any report
  /// frame was decoded: timestamp 0, the model's name, everything else zero.
  virtual adStatus_t Receive(StructVehicleReport* report);
  /// Appends to `out` every report completed since the last call, oldest
  /// first; the report being decoded is completed first when its last frame
  /// came `quiet` or longer ago and no frame waits for the parser (steady
  /// clock; 0 completes it at once, whatever waits). In a replay,
  /// `replay_clock_ns` (0: live) is the replay clock's time, which must have
  /// passed the report's stamp, and `source_waiting` tells that a frame
  /// waits at the driver's source: then the report stays open.
  /// Returns how many reports were pushed out of the full queue since the
  /// last call; `*late_frames` (optional): the late frames since the last
  /// call (frames of a report completed before they came).
  std::uint64_t TakeReports(std::chrono::nanoseconds quiet, std::vector<StructVehicleReport>* out,
                            std::uint64_t* late_frames = nullptr, std::uint64_t replay_clock_ns = 0,
                            bool source_waiting = false);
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

  /// Decodes one report frame stamped `stamp`: `decode(&report_)` under the
  /// report mutex, after the report of another stamp was completed; the
  /// report then carries `stamp`. What `decode` returns is handed back.
  template <class Decode>
  auto DecodeReportFrame(std::uint64_t stamp, Decode&& decode) {
    std::lock_guard<std::mutex> lock(report_mutex_);
    const bool late_part = !open_ && has_completed_ && stamp == completed_stamp_;
    if (late_part) ++late_frames_;
    if (open_ && stamp != report_.timestamp) CompleteLocked();
    auto out = decode(&report_);
    report_.timestamp = stamp;
    if (!late_part) open_ = true;
    last_frame_ = Now();
    return out;
  }

  /// The latest command, read under the command mutex.
  StructVehicleCmd CurrentCommand();
  /// What the actuator timers send now: the latest command, or, once it is
  /// older than the command timeout, its released form (`*stale` true).
  StructVehicleCmd CommandToSend(bool* stale);
  /// `cmd` with throttle, brake and steering released: the encoders then give
  /// each actuator's released, disabled form.
  static StructVehicleCmd Released(const StructVehicleCmd& cmd);
  /// The command timeout in milliseconds, for log lines.
  double command_timeout_ms() const { return static_cast<double>(command_timeout_.count()) * 1e-6; }

  /// The data length of a report frame (at most its 8 bytes) when it holds the
  /// `required` bytes; 0 when shorter, with an error line under `tag` at most
  /// once a second for each Model.
  template <class Model>
  static std::size_t ReportLength(const CanFrame& frame, std::size_t required, const char* tag) {
    const std::size_t len = std::min<std::size_t>(frame.len, sizeof(frame.data));
    if (len >= required) return len;
    ORV_ERROR_EVERY_SEC(tag, 1) << "report 0x" << std::hex << frame.id << std::dec << " with " << len
                                << " data bytes, needs " << required << ": ignored";
    return 0;
  }
  /// What an actuator's timer sends: `encode` of CommandToSend. A stale
  /// command (sent released) is reported under `tag` as the `unit`'s command
  /// going out `released` ("released", "centred") and disabled; a command the
  /// encoder refused is reported by `refused(cmd)`. Each call site passes its
  /// own `refused` callable, whose type gives the stale line its own limit of
  /// one a second.
  template <class Encode, class Refused>
  auto ActuatorCommand(const char* tag, const char* unit, const char* released, Encode&& encode, Refused&& refused) {
    bool stale = false;
    const StructVehicleCmd cmd = CommandToSend(&stale);
    auto payload = encode(cmd);
    if (stale) {
      ORV_ERROR_EVERY_SEC(tag, 1) << unit << " command older than " << command_timeout_ms()
                                  << " ms without a new one: " << unit << " " << released << " and disabled";
    } else if (payload.refused) {
      refused(cmd);
    }
    return payload;
  }

  VehicleProperty property_;
  StructVehicleCmd command_;
  std::mutex command_mutex_;  // guards command_ and command_time_
  StructVehicleReport report_;
  std::mutex report_mutex_;  // guards report_ and the report queue below

 private:
  PeriodicTimers timers_;
  std::shared_ptr<DataBuffer<CanFrame>> buffer_;
  unsigned int consumer_id_ = 0;
  std::shared_ptr<DriverBase<CanFrame>> driver_;
  WorkerThread parser_thread_;
  bool started_ = false;  // owner's thread only
  std::chrono::nanoseconds command_timeout_{0};       // fixed before Start
  SteadyClock clock_;                                 // fixed before Start
  std::chrono::steady_clock::time_point command_time_;  // Update of command_; guarded
  bool has_command_ = false;                          // guarded by command_mutex_

  std::chrono::steady_clock::time_point Now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
  /// Moves the report being decoded to the queue; report mutex held.
  void CompleteLocked();
  // Guarded by report_mutex_:
  bool open_ = false;                                 // report_ holds frames of a report not yet completed
  std::chrono::steady_clock::time_point last_frame_;  // decode of its last frame
  std::deque<StructVehicleReport> completed_;
  std::uint64_t pushed_out_ = 0;
  std::uint64_t late_frames_ = 0;  // frames of the report completed last, since the last TakeReports
  bool has_completed_ = false;
  std::uint64_t completed_stamp_ = 0;  // of the report completed last
};

}  // namespace sensor
}  // namespace orvanta
