// Base of the parsers that turn the byte stream of an inertial navigation
// receiver into navigation records.
//
// Threads and locks:
//   * One parser thread per parser (Start/Join), the only caller of
//     ParseRawData. It takes the buffer's nodes in commit order, one at a time.
//     Every callback runs on it.
//   * `records_mutex_` guards the four latest records and the four callbacks.
//     The observe operations copy a record under it (never a record mixed from
//     two messages); the setters swap a callback under it. A callback is
//     invoked outside that lock, on a snapshot of the callback, so it may call
//     the observe operations and the setters; a callback being replaced keeps
//     living until its running invocation returns.
//   * `statistics_mutex_` guards the latency statistics and their snapshot:
//     the parser thread updates them, EvaluationCalc reads and resets them on
//     the caller's thread.
//   * Start, Stop, Join and the destructor are called from one controlling
//     thread. A thread waiting for data sees Stop only once the buffer's Stop
//     wakes it: the owner stops the parser, then the buffer, then joins.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "devhub/data_type.h"
#include "devhub/parser/ins/ins_latency_statistics.h"
#include "devhub/parser/ins/ins_types.h"
#include "devhub/util/data_buffer.h"
#include "groundwork/status.h"

namespace orvanta {
namespace sensor {

class Recorder;

class INSParserBase {
 public:
  using GnssCallback = std::function<void(orvanta::Gnss const&, unsigned long const&)>;
  using InsCallback = std::function<void(orvanta::Ins const&, unsigned long const&)>;
  using ImuCallback = std::function<void(orvanta::Imu const&, unsigned long const&)>;
  using DualAntennaHeadingCallback = std::function<void(orvanta::DualAntennaHeading const&, unsigned long const&)>;

  /// Registers one consumer with `buffer`. A null buffer or a refused
  /// registration is logged; the parser then stays idle.
  explicit INSParserBase(std::shared_ptr<DataBuffer<RawData>> const& buffer);
  virtual ~INSParserBase();
  INSParserBase(const INSParserBase&) = delete;
  INSParserBase& operator=(const INSParserBase&) = delete;

  /// Starts the parser thread. -4 when a thread was started and not joined yet.
  virtual adStatus_t Start();
  /// Asks the thread to end at its next pass; does not wake a buffer wait.
  virtual adStatus_t Stop();
  /// Waits for the thread when one was started; 0 in every case.
  virtual adStatus_t Join();
  /// Writes the latency statistics; -8 in a parser that does not keep them.
  virtual adStatus_t EvaluationCalc();

  /// Copy of the latest record (zeroed before the first message); -16 for a
  /// null `out`. Never waits for data.
  virtual adStatus_t ObserveGnss(orvanta::Gnss* out);
  virtual adStatus_t setGnssCallback(GnssCallback callback);
  virtual adStatus_t ObserveIns(orvanta::Ins* out);
  virtual adStatus_t setInsCallback(InsCallback callback);
  virtual adStatus_t ObserveImu(orvanta::Imu* out);
  virtual adStatus_t setImuCallback(ImuCallback callback);
  virtual adStatus_t ObserveDualAntennaHeading(orvanta::DualAntennaHeading* out);
  virtual adStatus_t setDualAntennaHeadingCallback(DualAntennaHeadingCallback callback);

  /// The parser loop; run only by the parser thread.
  virtual void threadWorker();
  /// Decodes one node's bytes. A non-zero result is logged by the thread.
  virtual adStatus_t ParseRawData(std::shared_ptr<DataBufferNode<RawData>> node) = 0;

 protected:
  template <class Callback>
  using SharedCallback = std::shared_ptr<const Callback>;

  /// Invokes a callback snapshot when it holds a function.
  template <class Callback, class Record>
  static void Fire(const SharedCallback<Callback>& callback, const Record& record, std::uint64_t stamp) {
    if (callback && *callback) {
      const unsigned long stamp_arg = stamp;
      (*callback)(record, stamp_arg);
    }
  }

  mutable std::mutex records_mutex_;
  orvanta::Gnss gnss_{};
  SharedCallback<GnssCallback> gnss_callback_;
  orvanta::Ins ins_{};
  SharedCallback<InsCallback> ins_callback_;
  orvanta::Imu imu_{};
  SharedCallback<ImuCallback> imu_callback_;
  orvanta::DualAntennaHeading heading_{};
  SharedCallback<DualAntennaHeadingCallback> heading_callback_;

  std::mutex statistics_mutex_;
  InsLatencyStatistics statistics_;
  InsLatencyStatistics statistics_snapshot_;  ///< values at the last EvaluationCalc

  std::unique_ptr<Recorder> recorder_;  ///< opened only by the derived parser
  std::once_flag recorder_once_;

 private:
  /// Sleeps until Stop when the thread has no buffer to wait on.
  void IdleUntilStopped();

  std::shared_ptr<std::thread> thread_;
  std::atomic<bool> running_{false};
  bool registered_ = false;
  bool started_ = false;
  std::shared_ptr<DataBuffer<RawData>> buffer_;
  unsigned int consumer_id_ = 0;

  std::mutex idle_mutex_;
  std::condition_variable idle_cv_;
};

}  // namespace sensor
}  // namespace orvanta
