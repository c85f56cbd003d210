/*
 * Joins the two halves of a replay: a file reader over the inputs of a config, and a dispatcher
 * built on the reader's buffer and topic attributes. The constructor sets both up and marks the
 * object ready only when every step succeeded; until then the control calls return an error and
 * the queries a false or empty answer. Start, Stop and Join go to the reader first and then to the
 * dispatcher, and a failure in the reader ends the call before the dispatcher is reached.
 */
#include "devhub/replayer/replayer.h"

#include <utility>
#include <vector>

#include "groundwork/log.h"
#include "replayer/dispatcher.h"
#include "replayer/file_reader.h"

namespace orvanta {
namespace sensor {

namespace {
constexpr const char* kTag = "REPLAYER";
}  // namespace

Replayer::Replayer(const std::string& input_config, const std::int64_t& sleep_offset_ns, const std::string& base_path,
                   const std::int32_t& sender_buffer_size, const std::int32_t& start, const std::int32_t& duration,
                   const float& rate, const bool& non_interactive, const std::uint64_t& smooth_ns) {
  file_reader_ = std::make_shared<FileReader>(input_config, base_path, static_cast<std::uint32_t>(start),
                                              static_cast<std::uint32_t>(duration), smooth_ns);
  // A failed step is logged and leaves ready_ unset instead of throwing, so the caller has to ask
  // IsReady() before relying on the object.
  if (file_reader_->Open() != AD_STATUS_SUCCESS) {
    ORV_ERROR(kTag) << "file reader open failed! config file: " << input_config;
    return;
  }
  std::vector<Any> attrs;
  adStatus_t status = file_reader_->GetTopicAttr(&attrs);
  if (status != AD_STATUS_SUCCESS) {
    ORV_ERROR(kTag) << ADGetStatusString(status) << "; file reader GetTopicAttr failed! config file: " << input_config;
    return;
  }
  std::shared_ptr<DataBuffer<TopicRawData>> buffer;
  status = file_reader_->GetBufferPtr(&buffer);
  if (status != AD_STATUS_SUCCESS) {
    ORV_ERROR(kTag) << ADGetStatusString(status) << "; file reader GetBufferPtr failed! config file: " << input_config;
    return;
  }
  dispatcher_ = std::make_shared<Dispatcher>(buffer, attrs, sleep_offset_ns, sender_buffer_size, rate, non_interactive);
  // One failed sender is enough to refuse the whole replay. The dispatcher exists by now, but with
  // ready_ unset no method here passes a call on to it.
  if (dispatcher_->failed_senders() != 0) {
    // A sensor whose channel is unusable would silently get nothing.
    ORV_ERROR(kTag) << dispatcher_->failed_senders() << " replay channel(s) could not be opened; not replaying";
    return;
  }
  ready_ = true;
}

// Stop comes before Join so that the wait is for work already told to end. On an object that never
// became ready both return at once, and their status is dropped.
Replayer::~Replayer() {
  Stop();
  Join();
  dispatcher_.reset();
  file_reader_.reset();
}

adStatus_t Replayer::Start() {
  if (!ready_) return AD_STATUS_INTERNAL_ERROR;
  adStatus_t status = file_reader_->Start();
  if (status != AD_STATUS_SUCCESS) {
    ORV_LOG_STATUS(status);
    return status;
  }
  // The reader is already started at this point; if the dispatcher fails, ending the reader is
  // left to Stop() or the destructor.
  status = dispatcher_->Start();
  if (status != AD_STATUS_SUCCESS) {
    ORV_LOG_STATUS(status);
    return status;
  }
  return AD_STATUS_SUCCESS;
}

adStatus_t Replayer::Stop() {
  if (!ready_) return AD_STATUS_INTERNAL_ERROR;
  adStatus_t status = file_reader_->Stop();
  if (status != AD_STATUS_SUCCESS) {
    ORV_LOG_STATUS(status);
    return status;
  }
  status = dispatcher_->Stop();
  if (status != AD_STATUS_SUCCESS) {
    ORV_LOG_STATUS(status);
    return status;
  }
  return AD_STATUS_SUCCESS;
}

adStatus_t Replayer::Join() {
  if (!ready_) return AD_STATUS_INTERNAL_ERROR;
  adStatus_t status = file_reader_->Join();
  if (status != AD_STATUS_SUCCESS) {
    ORV_LOG_STATUS(status);
    return status;
  }
  status = dispatcher_->Join();
  if (status != AD_STATUS_SUCCESS) {
    ORV_LOG_STATUS(status);
    return status;
  }
  return AD_STATUS_SUCCESS;
}

// Success means only that the rate was handed on: 0.05 is refused by the dispatcher, yet the call
// still returns AD_STATUS_SUCCESS.
adStatus_t Replayer::SetRate(const float& rate) {
  if (!ready_) return AD_STATUS_INTERNAL_ERROR;
  dispatcher_->SetRate(rate);  // a rate below 0.1 is refused; the previous one stays
  return AD_STATUS_SUCCESS;
}

adStatus_t Replayer::SetPaused(bool paused) {
  if (!ready_) return AD_STATUS_INTERNAL_ERROR;
  dispatcher_->SetPaused(paused);
  return AD_STATUS_SUCCESS;
}

adStatus_t Replayer::SetSendCallback(ReplaySendCallback callback) {
  if (!ready_) return AD_STATUS_INTERNAL_ERROR;
  dispatcher_->SetSendCallback(std::move(callback));
  return AD_STATUS_SUCCESS;
}

adStatus_t Replayer::SetStartGate(ReplayStartGate gate) {
  if (!ready_) return AD_STATUS_INTERNAL_ERROR;
  dispatcher_->SetStartGate(std::move(gate));
  return AD_STATUS_SUCCESS;
}

// Passing false selects the bounded wait; it does not turn waiting off.
adStatus_t Replayer::SetWaitForReaders(bool without_bound) {
  if (!ready_) return AD_STATUS_INTERNAL_ERROR;
  dispatcher_->SetReaderWait(without_bound ? ReaderWait::kUnbounded : ReaderWait::kBounded);
  return AD_STATUS_SUCCESS;
}

// An empty list is also the answer of an object that is not ready, so it proves nothing without
// IsReady().
std::vector<std::string> Replayer::TopicsWithoutReader() const {
  return ready_ ? dispatcher_->TopicsWithoutReader() : std::vector<std::string>();
}

bool Replayer::IsReady() const { return ready_; }

bool Replayer::IsFileReaderRunning() const { return ready_ && file_reader_->running(); }

// ready_ is tested first because dispatcher_ is still null when the constructor returned early.
bool Replayer::IsDispatcherRunning() const { return ready_ && dispatcher_->running(); }

bool Replayer::AnySenderRunning() const { return ready_ && dispatcher_->AnySenderRunning(); }

// Tests the pointer and not ready_, so the reader's damage can still be asked for after a failed
// setup.
std::vector<std::string> Replayer::InputDamage() const {
  return file_reader_ ? file_reader_->damage() : std::vector<std::string>();
}

}  // namespace sensor
}  // namespace orvanta
