// Common engine of the radar parsers. One parser thread consumes the CAN
// frames that the radar's driver commits to a DataBuffer<CanFrame> and hands
// each to the model's `dispatch`; the model assembles the objects of one radar
// measurement cycle and queues the completed list; `Receive` hands the
// completed cycles to the caller one by one, oldest first. A cycle that no
// list carries (frames missing, a cycle skipped, a list nobody took) is
// counted, and `TakeLosses` hands the counts over. Towards the radar, `Send`
// and `SendConfiguration` write model frames through the radar's CAN driver.
//
// Life cycle (driven by the radar facade): construct (factory) -> Init ->
// Start -> Receive / Send / SendConfiguration from any thread -> Stop -> the
// owner stops the buffer (which wakes the parser thread) -> Join -> destroy.
// There is no restart. Destroying a parser whose thread still waits in a
// buffer that is never stopped blocks until a frame or the stop arrives.
//
// Threads: `dispatch` runs only on the parser thread; `Receive` on the
// caller's thread, synchronised with the parser thread by `mutex_` and `cond_`
// (which guard the queue of completed lists, the ready flag and the counts of
// lost cycles); the models
// serialise their own `Send` state.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "devhub/data_type.h"
#include "devhub/driver_factory/driver_base.h"
#include "devhub/parser/radar/radar_types.h"
#include "devhub/util/data_buffer.h"
#include "devhub/util/periodic_timers.h"
#include "devhub/util/worker_thread.h"
#include "groundwork/any.h"
#include "groundwork/status.h"

namespace orvanta {
namespace sensor {

class BaseRadarParser {
 public:
  /// Completed cycles kept for `Receive` (about 3 s of a radar at 20 Hz).
  /// Beyond it the oldest list is dropped and counted, so that lists do not
  /// pile up while nobody receives.
  static constexpr std::size_t kMaxQueuedLists = 64;

  BaseRadarParser() = default;
  BaseRadarParser(const BaseRadarParser&) = delete;
  BaseRadarParser& operator=(const BaseRadarParser&) = delete;
  virtual ~BaseRadarParser();

  /// Keeps the property, buffer and driver, registers this parser as a
  /// consumer of `buffer` and runs the model's `initThreadPool`. Returns the
  /// buffer's status when registration fails, -40 when the model's set-up
  /// fails, -16 for a null buffer or driver.
  virtual adStatus_t Init(const RadarProperty& property, const std::shared_ptr<DataBuffer<CanFrame>>& buffer,
                          const std::shared_ptr<DriverBase<CanFrame>>& driver);
  /// The model's class name: its factory key and its key in kParserToRadarType.
  virtual std::string Name() const = 0;
  /// Starts the parser thread. -64 before a successful Init, -4 when already
  /// started.
  virtual adStatus_t Start();
  /// Asks the threads to end and releases waiting `Receive` callers. The
  /// parser thread ends once the buffer is stopped (the owner's step).
  virtual adStatus_t Stop();
  /// Waits for the parser thread and the timer threads. Then no more frames
  /// come: a cycle still being assembled and the lists nobody took are
  /// counted as lost.
  virtual adStatus_t Join();
  /// Appends the objects of the oldest completed cycle not handed over yet,
  /// in order, to `radar_object_list_ptr->radar_objects_list` (what it holds
  /// stays in front) and sets its `stamp` to the cycle's. Waits at most 1 s
  /// (monotonic clock) for a cycle: -62 on time-out. -16 for a null list.
  /// After Stop: 0 at once, nothing handed over. A radar that stays silent
  /// (switched off, a recording that has ended) times out on every call: only
  /// the first time-out of a silence is logged. A time-out in both halves of
  /// which frames arrived that completed no cycle is said once (WARN): they
  /// are likely of another radar model than the parser's (radar_parser_type);
  /// the few frames a recording ending inside a cycle leaves are not.
  virtual adStatus_t Receive(RawRadarObjectList* radar_object_list_ptr);
  /// The cycles lost since the last call (any thread), and zero again.
  RadarCycleLosses TakeLosses();
  /// Time-outs of `Receive` since the last cycle it handed over: above 1, the
  /// silence was reported already (the facade and the node then say nothing
  /// either).
  std::uint64_t time_outs_in_a_row() const;
  /// Vehicle motion to the radar; the stamp does not change what is sent.
  /// Returns the first failing driver status, else 0.
  virtual adStatus_t Send(const StructCanbusDataType& data, const std::uint64_t& stamp) = 0;
  /// A model configuration held in an Any; models without one return 0.
  virtual adStatus_t SendConfiguration(const Any& config) = 0;
  /// The model's own preparation, called by Init; non-zero fails Init.
  virtual adStatus_t initThreadPool(const RadarProperty& property) = 0;
  /// Decodes one received frame; called on the parser thread. The frame is
  /// valid only during the call.
  virtual void dispatch(CanFrame* frame) = 0;

 protected:
  /// Starts a thread that calls `callback` every `period_ms` milliseconds
  /// (back-to-back for 0) until Stop. Returns 0.
  adStatus_t createTimerCallback(std::uint32_t period_ms, std::function<void()> callback);

  /// Hands a completed cycle over to `Receive` (parser thread).
  void QueueCompletedList(std::unique_ptr<RawRadarObjectList> list);
  /// Adds cycles the model lost (parser thread, or after Join).
  void CountLost(const RadarCycleLosses& lost);
  /// The model's end of input, called once the parser thread has ended: a
  /// cycle it is still assembling will not be completed. Nothing by default.
  virtual void EndOfInput() {}

  /// A model's `dispatch` of one frame: a null frame is reported under `tag`
  /// and dropped; otherwise `feed(*frame)` gives the list the frame
  /// completed (null when none), which is queued.
  template <class Feed>
  void FeedFrame(CanFrame* frame, const char* tag, Feed&& feed) {
    if (frame == nullptr) {
      ReportNullFrame(tag);
      return;
    }
    QueueCompletedList(feed(*frame));
  }

  /// Writes one frame through the radar's driver: the driver's status, -64
  /// before Init.
  adStatus_t SendFrame(const CanFrame& frame);

  const RadarProperty& property() const { return property_; }
  std::size_t queued_lists() const;

 private:
  static void ReportNullFrame(const char* tag);
  void threadWorker();

  RadarProperty property_;
  std::deque<std::unique_ptr<RawRadarObjectList>> radar_object_list_queue_;
  RadarCycleLosses losses_;  ///< guarded by mutex_
  PeriodicTimers timers_;
  std::atomic<bool> running_{true};  ///< cleared by Stop: Receive hands over nothing more
  std::atomic<bool> list_ready_{false};
  std::atomic<std::uint64_t> time_outs_in_a_row_{0};
  // Frames the parser thread took since the last completed cycle, and
  // whether a time-out with such frames was said to hint at another model.
  std::atomic<std::uint64_t> frames_since_list_{0};
  std::atomic<bool> model_hint_said_{false};
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  std::shared_ptr<DataBuffer<CanFrame>> buffer_;
  unsigned int consumer_id_ = 0;
  bool initialised_ = false;
  WorkerThread parser_thread_;
  std::shared_ptr<DriverBase<CanFrame>> driver_;
};

}  // namespace sensor
}  // namespace orvanta
