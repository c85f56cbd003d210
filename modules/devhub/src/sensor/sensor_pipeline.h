// SensorPipeline: the parts every sensor facade owns and their one life
// cycle. It holds the data buffer, the driver bound to it, the parser stage
// that consumes it (a device parser or a vehicle model: anything with Start,
// Stop and Join returning adStatus_t) and, when recording is configured, a
// dumper of the same buffer. A facade builds the parts, hands them over and
// keeps only its own calls (points, object lists, reports, commands).
//
// Threads: the pipeline has no thread and no lock of its own. Every call,
// the destructor included, comes from the facade's controlling thread, one
// at a time; the parts meet their own threads inside the buffer.
// Life cycle:
//   * Start starts the driver, then the parser. When the parser does not
//     start, the driver is stopped and joined again: a failed Start leaves
//     nothing running that it started. Start after Stop is refused with -64
//     and starts nothing (the buffer's stop is final). The dumper runs only between
//     StartDumper and StopDumper.
//   * Stop stops the parser, the buffer (final: it wakes the parser's and the
//     dumper's waits and the pool's waiters), the driver and the dumper.
//   * Join joins the parser, the driver and the dumper.
//   * Stop and Join try every part even when an earlier one fails, so a
//     parser that reports an error cannot leave the driver receiving and the
//     dumper recording; each failure is logged as a status line and the first
//     one is returned.
//   * The destructor stops and joins whatever was handed over, then drops
//     dumper, parser, buffer and driver in that order.
// Without buffer and driver (the facade could not build them) Start, Stop and
// Join return -4. The parser is needed by Start only: Stop and Join of a
// pipeline without one (a radar before its Init) serve the other parts.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "devhub/driver_factory/driver_base.h"
#include "devhub/dumper/dumper.h"
#include "devhub/sensor_config.h"
#include "devhub/util/data_buffer.h"
#include "groundwork/log.h"
#include "groundwork/status.h"

namespace orvanta {
namespace sensor {
namespace facade {

/// Logs a failure as a status line and passes the status on.
inline adStatus_t LoggedStatus(adStatus_t status) {
  if (status != AD_STATUS_SUCCESS) ORV_LOG_STATUS(status);
  return status;
}

/// The outcome of steps that all run: each failure is logged, the first one
/// is kept.
class FirstFailure {
 public:
  void Add(adStatus_t status) {
    if (LoggedStatus(status) != AD_STATUS_SUCCESS && first_ == AD_STATUS_SUCCESS) first_ = status;
  }
  adStatus_t status() const { return first_; }

 private:
  adStatus_t first_ = AD_STATUS_SUCCESS;
};

}  // namespace facade

template <typename T, typename Parser>
class SensorPipeline {
 public:
  SensorPipeline() = default;
  ~SensorPipeline();
  SensorPipeline(const SensorPipeline&) = delete;
  SensorPipeline& operator=(const SensorPipeline&) = delete;

  /// Takes the buffer and the driver whose callbacks feed it. Both are
  /// needed; with either one missing nothing is taken.
  void Assemble(std::shared_ptr<DataBuffer<T>> buffer, std::shared_ptr<DriverBase<T>> driver) {
    if (!buffer || !driver) return;
    buffer_ = std::move(buffer);
    driver_ = std::move(driver);
  }
  /// Sets (or with null drops) the parser stage. Not while it runs.
  void set_parser(std::shared_ptr<Parser> parser) { parser_ = std::move(parser); }
  /// When `config` enables recording, adds a dumper of the buffer under the
  /// topic `name` (registering one more consumer). Call after Assemble.
  void AddDumper(const std::string& name, const DumperConfig& config) {
    if (buffer_ && config.enable) dumper_ = std::make_shared<Dumper<T>>(name, config, buffer_);
  }

  adStatus_t Start();
  adStatus_t Stop();
  adStatus_t Join();

  /// Starts a recording run; 0 without a dumper.
  adStatus_t StartDumper() {
    if (!dumper_) return AD_STATUS_SUCCESS;
    return facade::LoggedStatus(dumper_->Start());
  }
  /// Stops the dumper and joins its thread, so the record file is complete
  /// when this returns; 0 without a dumper.
  adStatus_t StopDumper() {
    if (!dumper_) return AD_STATUS_SUCCESS;
    const adStatus_t status = dumper_->Stop();
    if (status != AD_STATUS_SUCCESS) return facade::LoggedStatus(status);
    return facade::LoggedStatus(dumper_->Join());
  }
  /// The dumper's run ended on a failed write of the record file (false
  /// without a dumper).
  bool RecordingFailed() const { return dumper_ && dumper_->WriteFailed(); }

  /// Buffer and driver were handed over.
  bool assembled() const { return driver_ != nullptr; }
  const std::shared_ptr<DataBuffer<T>>& buffer() const { return buffer_; }
  const std::shared_ptr<DriverBase<T>>& driver() const { return driver_; }
  const std::shared_ptr<Parser>& parser() const { return parser_; }
  const std::shared_ptr<Dumper<T>>& dumper() const { return dumper_; }

 private:
  std::shared_ptr<DriverBase<T>> driver_;
  std::shared_ptr<DataBuffer<T>> buffer_;
  std::shared_ptr<Parser> parser_;
  std::shared_ptr<Dumper<T>> dumper_;
};

template <typename T, typename Parser>
SensorPipeline<T, Parser>::~SensorPipeline() {
  if (assembled()) {
    Stop();
    Join();
  }
  dumper_.reset();
  parser_.reset();
  buffer_.reset();
  driver_.reset();
}

template <typename T, typename Parser>
adStatus_t SensorPipeline<T, Parser>::Start() {
  if (!assembled() || !parser_) return facade::LoggedStatus(AD_STATUS_INTERNAL_ERROR);
  if (buffer_->IsStopped()) {
    // The buffer's stop is final: a parser would end at once while the
    // driver received for nobody.
    ORV_ERROR("SensorPipeline") << "Start after Stop refused: a stopped pipeline does not start again";
    return facade::LoggedStatus(AD_STATUS_NO_INIT_ERROR);
  }
  const adStatus_t driver_status = driver_->Start();
  if (driver_status != AD_STATUS_SUCCESS) return facade::LoggedStatus(driver_status);
  const adStatus_t parser_status = parser_->Start();
  if (parser_status == AD_STATUS_SUCCESS) return AD_STATUS_SUCCESS;
  facade::LoggedStatus(parser_status);
  // Nobody would consume what the driver receives: take it back.
  facade::LoggedStatus(driver_->Stop());
  facade::LoggedStatus(driver_->Join());
  return parser_status;
}

template <typename T, typename Parser>
adStatus_t SensorPipeline<T, Parser>::Stop() {
  if (!assembled()) return facade::LoggedStatus(AD_STATUS_INTERNAL_ERROR);
  facade::FirstFailure result;
  if (parser_) result.Add(parser_->Stop());
  buffer_->Stop();
  result.Add(driver_->Stop());
  if (dumper_) result.Add(dumper_->Stop());
  return result.status();
}

template <typename T, typename Parser>
adStatus_t SensorPipeline<T, Parser>::Join() {
  if (!assembled()) return facade::LoggedStatus(AD_STATUS_INTERNAL_ERROR);
  facade::FirstFailure result;
  if (parser_) result.Add(parser_->Join());
  result.Add(driver_->Join());
  if (dumper_) result.Add(dumper_->Join());
  return result.status();
}

/// The consumer id of `pipeline`'s recorder, -1 without one (for
/// ReplayRoomCheck). The recorder is added before the driver starts and
/// stays, so the driver's thread may ask.
template <typename T, typename Parser>
int RecorderId(const SensorPipeline<T, Parser>& pipeline) {
  return pipeline.dumper() ? pipeline.dumper()->consumer_id() : -1;
}

}  // namespace sensor
}  // namespace orvanta
