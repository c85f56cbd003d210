#include "devhub/dumper/dumper.h"

#include <sched.h>

#include <opencv2/core/mat.hpp>
#include <opencv2/videoio.hpp>

#include <cinttypes>
#include <ctime>
#include <type_traits>

#include "groundwork/clock.h"
#include "groundwork/log.h"

namespace orvanta {
namespace sensor {

namespace {

constexpr const char* kTag = "DUMPER";
constexpr const char* kCtorTag = "Dumper";

/// Nodes taken by every camera dumper of the process.
std::atomic<std::int32_t> frame_num{0};

/// "year_month_day_hour_minute_second" of the local time, no leading zeros.
std::string StartTimeText() {
  const auto packed = time::Now();
  const double seconds = static_cast<double>(packed & 0xFFFFFFFFu) + static_cast<double>(packed >> 32) * 1e-9;
  const std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm local{};
  ::localtime_r(&whole, &local);
  return std::to_string(local.tm_year + 1900) + "_" + std::to_string(local.tm_mon + 1) + "_" +
         std::to_string(local.tm_mday) + "_" + std::to_string(local.tm_hour) + "_" + std::to_string(local.tm_min) +
         "_" + std::to_string(local.tm_sec);
}

/// Entry size of the record topic: the buffer's packet capacity for packets,
/// the 14-byte CAN record for frames.
std::uint32_t EntrySizeOf(const DataBuffer<RawData>& buffer) { return buffer.data_config().data_size; }
std::uint32_t EntrySizeOf(const DataBuffer<CanFrame>& /*buffer*/) { return kCanRecordSize; }

}  // namespace

template <typename T>
Dumper<T>::Dumper(std::string name, DumperConfig config, std::shared_ptr<DataBuffer<T>> const& buffer)
    : name_(std::move(name)), config_(std::move(config)), buffer_(buffer) {
  if (!buffer_) {
    ORV_ERROR(kCtorTag) << "input buffer ptr is null";
    return;
  }
  if (buffer_->RegisterConsumer(&consumer_id_) != AD_STATUS_SUCCESS) {
    ORV_ERROR(kCtorTag) << "Failed to register consumer";
    return;
  }
  buffer_->DisableConsumer(consumer_id_);
  ready_ = true;
}

template <typename T>
Dumper<T>::~Dumper() {
  // Also a thread that ended by itself (buffer stopped) is joined here.
  if (worker_.started()) {
    Stop();
    Join();
  }
  CloseCameraFiles();
}

template <typename T>
adStatus_t Dumper<T>::Start() {
  if (!ready_) {
    ORV_LOG_STATUS(AD_STATUS_INTERNAL_ERROR);
    return AD_STATUS_INTERNAL_ERROR;
  }
  if (worker_.started() && write_failed_.load()) {
    // The run ended by itself on a failed write: joined here, so that a new
    // record command can start a new run.
    Join();
  }
  if (worker_.started()) {
    // A second record command while recording: the running thread is kept.
    ORV_ERROR(kTag) << "Dumper already recording; Stop and Join it before starting again.";
    ORV_LOG_STATUS(AD_STATUS_INTERNAL_ERROR);
    return AD_STATUS_INTERNAL_ERROR;
  }
  ORV_INFO(kTag) << "Start recording...";
  if (consumer_id_ >= buffer_->ConsumerCount()) {
    ORV_LOG_STATUS(AD_STATUS_INTERNAL_ERROR);
    return AD_STATUS_INTERNAL_ERROR;
  }
  const bool camera = std::is_same<T, RawData>::value && name_ == kCameraDumperTopic;
  if (!camera && !writer_.is_open()) {
    std::string kept_as;
    adStatus_t status = KeepEarlierRecording(config_.path, &kept_as);
    if (status != AD_STATUS_SUCCESS) {
      ORV_LOG_STATUS(status);
      return status;
    }
    if (!kept_as.empty()) {
      ORV_INFO(kTag) << "Earlier recording kept as " << kept_as;
    }
    status = writer_.open(config_.path);
    if (status != AD_STATUS_SUCCESS) {
      ORV_LOG_STATUS(status);
      return status;
    }
    ORV_INFO(kTag) << "Recording " << name_ << " into " << config_.path;
    writer_.AddTopic(name_, EntrySizeOf(*buffer_));
  }
  write_failed_.store(false);
  lost_.store(0);
  last_seq_ = reported_lost_ = next_report_ns_ = 0;
  buffer_->EnableConsumerFromNextCommit(consumer_id_);
  // An init-capture: for element kinds other than RawData `camera` is a
  // constant, and clang rejects capturing a constant by name.
  worker_.Start([this, run_camera = camera] { run_camera ? RunCamera() : RunRecording(); });
  ORV_INFO(kTag) << "Recording started.";
  return AD_STATUS_SUCCESS;
}

template <typename T>
void Dumper<T>::RunRecording() {
  threadWorker();
  if (write_failed_.load()) {
    // Nothing more is taken: the buffer keeps no nodes for this consumer.
    buffer_->DisableConsumer(consumer_id_);
    ORV_WARN(kTag) << "Recording of " << name_ << " stopped after the failed write; the sensor goes on.";
  }
  if (writer_.is_open()) {
    const adStatus_t status = writer_.close();
    if (status != AD_STATUS_SUCCESS) ORV_LOG_STATUS(status);
  }
}

template <typename T>
void Dumper<T>::RunCamera() {
  if (video_writers_.empty()) OpenCameraFiles();
  threadWorker();
  CloseCameraFiles();
}

template <typename T>
void Dumper<T>::OpenCameraFiles() {
  const std::string start = StartTimeText();
  const std::uint32_t number = camera_attr_.number;
  stamp_files_.assign(number, nullptr);
  video_writers_.clear();
  for (std::uint32_t i = 0; i < number; ++i) {
    const std::string stem = camera_attr_.write_path + "/port_" + std::to_string(camera_attr_.port_id) + "_camera_" +
                             std::to_string(i) + "_" + start;
    stamp_files_[i] = std::fopen((stem + ".txt").c_str(), "we");
    if (stamp_files_[i] == nullptr) {
      ORV_ERROR("") << "Can not open file";
    }
    video_writers_.push_back(std::make_shared<cv::VideoWriter>(
        stem + ".avi", cv::VideoWriter::fourcc('X', 'V', 'I', 'D'), static_cast<double>(camera_attr_.framerate_in),
        cv::Size(static_cast<int>(camera_attr_.width), static_cast<int>(camera_attr_.height)), true));
  }
}

template <typename T>
void Dumper<T>::CloseCameraFiles() {
  if (!video_writers_.empty()) {
    ORV_INFO(kTag) << "Stop video writer: Num: " << video_writers_.size();
  }
  for (std::FILE*& file : stamp_files_) {
    if (file != nullptr) std::fclose(file);
    file = nullptr;
  }
  for (auto& writer : video_writers_) {
    if (writer) writer->release();
  }
  video_writers_.clear();
  stamp_files_.clear();
}

template <typename T>
void Dumper<T>::WriteCameraNode(const RawData& node) {
  const std::uint32_t number = camera_attr_.number;
  if (number == 0) {
    ++frame_num;
    return;
  }
  const std::uint64_t share = node.size / number;
  const std::uint64_t image_bytes =
      static_cast<std::uint64_t>(camera_attr_.width) * camera_attr_.height * 3u;
  if (share < image_bytes || node.data == nullptr || image_bytes == 0) {
    // An image would reach past the node (or there is none): the node is
    // skipped whole, so that line k of the stamp files stays frame k of
    // every video.
    ++frame_num;
    ORV_WARN_EVERY_SEC(kTag, 5) << "camera node of " << node.size << " bytes holds no " << number << " images of "
                                << image_bytes << " bytes; skipped";
    return;
  }
  const std::int32_t frame = frame_num++;
  for (std::FILE* file : stamp_files_) {
    if (file != nullptr) {
      std::fprintf(file, "%d, %" PRId64 "\n", frame, static_cast<std::int64_t>(node.timestamp));
    }
  }
  for (std::uint32_t i = 0; i < number && i < video_writers_.size(); ++i) {
    // A view of the node's bytes, no copy.
    const cv::Mat image(static_cast<int>(camera_attr_.height), static_cast<int>(camera_attr_.width), CV_8UC3,
                        node.data + share * i);
    video_writers_[i]->write(image);
  }
}

template <typename T>
void Dumper<T>::threadWorker() {
  ORV_INFO(kTag) << "Starting dumper thread for " << name_;
  const ConsumeEnd end = worker_.ConsumeBuffer(
      *buffer_, consumer_id_, ConsumeMode::kEveryNode,
      [this](const std::shared_ptr<DataBufferNode<T>>& node) {
        NoteGap(node->commit_seq);
        if (node->data != nullptr) WriteNode(*node->data);
      });
  if (end == ConsumeEnd::kBufferStopped) {
    ORV_INFO(kCtorTag) << "buffer stopped, consumer quit";
  }
  ReportLost(true);
  ORV_INFO(kTag) << "Exit dumper thread for " << name_;
}

template <typename T>
void Dumper<T>::NoteGap(std::uint64_t commit_seq) {
  // The first node of a run starts the count; the buffer numbers its commits
  // without a gap, so a gap is what its drop policy shed from this backlog.
  if (last_seq_ != 0 && commit_seq > last_seq_ + 1) lost_.fetch_add(commit_seq - last_seq_ - 1);
  if (commit_seq != 0) last_seq_ = commit_seq;
  ReportLost(false);
}

template <typename T>
void Dumper<T>::ReportLost(bool final) {
  const std::uint64_t lost = lost_.load();
  if (final ? lost == 0 : lost == reported_lost_) return;
  const std::uint64_t now = time::MonotonicNowNs();
  if (!final && now < next_report_ns_) return;
  next_report_ns_ = now + kDumperLossReportNs;
  reported_lost_ = lost;
  ORV_WARN(kTag) << "recording of " << name_ << ": " << lost << " entries not recorded" << (final ? "" : " so far")
                 << " (the record file took them slower than they came)";
}

template <>
void Dumper<RawData>::WriteNode(const RawData& element) {
  if (name_ == kCameraDumperTopic) {
    WriteCameraNode(element);
  } else {
    Append(element);
  }
  // Recording runs beside the parser: leave it the processor after each packet.
  ::sched_yield();
}

template <>
void Dumper<CanFrame>::WriteNode(const CanFrame& element) {
  std::uint8_t record[kCanRecordSize];
  RawData entry;
  entry.data = record;
  if (convert_data<CanFrame, RawData>(element, &entry) == AD_STATUS_SUCCESS) Append(entry);
}

template <typename T>
void Dumper<T>::Append(const RawData& entry) {
  // The writer logs its own failures, a failed write once.
  if (writer_.AppendEntry(name_, &entry) == AD_STATUS_SUCCESS || writer_.write_error() == 0) return;
  write_failed_.store(true);
  worker_.Stop();  // the consumer loop ends after this node
}

template <typename T>
adStatus_t Dumper<T>::Stop() {
  ORV_INFO(kTag) << "Stopping recording...";
  worker_.Stop();
  // A thread waiting for the next node of a silent sensor returns now; the
  // buffer goes on for the parser.
  if (ready_) buffer_->WakeConsumer(consumer_id_);
  return AD_STATUS_SUCCESS;
}

template <typename T>
adStatus_t Dumper<T>::Join() {
  if (!worker_.started()) {
    ORV_WARN(kTag) << "Dumper not started yet.";
    return AD_STATUS_SUCCESS;
  }
  worker_.Join();
  const adStatus_t status = buffer_->DisableConsumer(consumer_id_);
  if (status != AD_STATUS_SUCCESS) {
    ORV_LOG_STATUS(status);
    return status;
  }
  ORV_INFO(kTag) << "dumper thread joined.";
  return AD_STATUS_SUCCESS;
}

template <typename T>
adStatus_t Dumper<T>::set_camera_attr(const CameraPylonAttr& attr) {
  if (worker_.started()) {
    ORV_LOG_STATUS(AD_STATUS_INTERNAL_ERROR);
    return AD_STATUS_INTERNAL_ERROR;
  }
  camera_attr_ = attr;
  return AD_STATUS_SUCCESS;
}

template class Dumper<RawData>;
template class Dumper<CanFrame>;

}  // namespace sensor
}  // namespace orvanta
