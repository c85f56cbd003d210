#include "devhub/parser/ins/ins_parser_base.h"

#include "common/record_file.h"
#include "groundwork/log.h"

namespace orvanta {
namespace sensor {

INSParserBase::INSParserBase(std::shared_ptr<DataBuffer<RawData>> const& buffer)
    : recorder_(std::make_unique<Recorder>()), buffer_(buffer) {
  if (buffer_ == nullptr) {
    ORV_ERROR("INSParserBase") << "input buffer ptr is null";
    return;
  }
  if (buffer_->RegisterConsumer(&consumer_id_) == AD_STATUS_SUCCESS) {
    registered_ = true;
  } else {
    ORV_ERROR("INSParserBase") << "Failed to register consumer";
  }
}

INSParserBase::~INSParserBase() {
  Stop();
  Join();
}

adStatus_t INSParserBase::Start() {
  if (started_) {
    // Replacing the thread object of a running thread would terminate the
    // process; the caller must Join first.
    ORV_ERROR("INSParserBase") << "parser thread already started, join it before starting again";
    ORV_LOG_STATUS(AD_STATUS_INTERNAL_ERROR);
    return AD_STATUS_INTERNAL_ERROR;
  }
  running_.store(true);
  started_ = true;
  thread_ = std::make_shared<std::thread>(&INSParserBase::threadWorker, this);
  return AD_STATUS_SUCCESS;
}

adStatus_t INSParserBase::Stop() {
  {
    std::lock_guard<std::mutex> lock(idle_mutex_);
    running_.store(false);
  }
  idle_cv_.notify_all();
  return AD_STATUS_SUCCESS;
}

adStatus_t INSParserBase::Join() {
  if (started_) {
    if (thread_ && thread_->joinable()) thread_->join();
    started_ = false;
  }
  return AD_STATUS_SUCCESS;
}

adStatus_t INSParserBase::EvaluationCalc() { return AD_STATUS_NOT_IMPLEMENTED; }

namespace {

template <class Record>
adStatus_t CopyOut(std::mutex& mutex, const Record& latest, Record* out) {
  if (out == nullptr) return AD_STATUS_NULL_POINTER;
  std::lock_guard<std::mutex> lock(mutex);
  *out = latest;
  return AD_STATUS_SUCCESS;
}

template <class Callback>
adStatus_t Replace(std::mutex& mutex, std::shared_ptr<const Callback>* slot, Callback callback) {
  std::shared_ptr<const Callback> fresh;
  if (callback) fresh = std::make_shared<const Callback>(std::move(callback));
  {
    std::lock_guard<std::mutex> lock(mutex);
    slot->swap(fresh);
  }
  return AD_STATUS_SUCCESS;  // the previous callback is released here, outside the lock
}

}  // namespace

adStatus_t INSParserBase::ObserveGnss(orvanta::Gnss* out) { return CopyOut(records_mutex_, gnss_, out); }
adStatus_t INSParserBase::ObserveIns(orvanta::Ins* out) { return CopyOut(records_mutex_, ins_, out); }
adStatus_t INSParserBase::ObserveImu(orvanta::Imu* out) { return CopyOut(records_mutex_, imu_, out); }
adStatus_t INSParserBase::ObserveDualAntennaHeading(orvanta::DualAntennaHeading* out) {
  return CopyOut(records_mutex_, heading_, out);
}

adStatus_t INSParserBase::setGnssCallback(GnssCallback callback) {
  return Replace(records_mutex_, &gnss_callback_, std::move(callback));
}
adStatus_t INSParserBase::setInsCallback(InsCallback callback) {
  return Replace(records_mutex_, &ins_callback_, std::move(callback));
}
adStatus_t INSParserBase::setImuCallback(ImuCallback callback) {
  return Replace(records_mutex_, &imu_callback_, std::move(callback));
}
adStatus_t INSParserBase::setDualAntennaHeadingCallback(DualAntennaHeadingCallback callback) {
  return Replace(records_mutex_, &heading_callback_, std::move(callback));
}

void INSParserBase::IdleUntilStopped() {
  std::unique_lock<std::mutex> lock(idle_mutex_);
  idle_cv_.wait(lock, [this] { return !running_.load(); });
}

void INSParserBase::threadWorker() {
  ORV_INFO("INS_PARSER") << "Starting parser thread";
  while (running_.load()) {
    if (buffer_ == nullptr || !registered_) {
      IdleUntilStopped();
      continue;
    }
    if (!buffer_->WaitUntilNotEmpty(consumer_id_)) {
      ORV_ERROR("INS_PARSER") << "buffer stopped, consumer quit";
      break;
    }
    std::shared_ptr<DataBufferNode<RawData>> node;
    buffer_->GetConsumerPtr(consumer_id_, &node);
    if (node == nullptr) continue;
    if (ParseRawData(node) != AD_STATUS_SUCCESS) {
      ORV_INFO("INS_PARSER") << "parse raw data error";
    }
  }
  running_.store(false);
  ORV_INFO("INS_PARSER") << "Exit parser thread";
}

}  // namespace sensor
}  // namespace orvanta
