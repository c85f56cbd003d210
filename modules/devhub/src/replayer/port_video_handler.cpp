#include "replayer/port_video_handler.h"

#include <unistd.h>

#include <cctype>
#include <string>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <opencv2/videoio/registry.hpp>

#include "groundwork/file_system.h"
#include "groundwork/log.h"

namespace orvanta {
namespace sensor {

namespace {
constexpr const char* kTag = "VIDEO_HANDLER";
constexpr std::uint64_t kMicrosecondStampFloor = 1000000000000000ULL;    // 1e15
constexpr std::uint64_t kNanosecondStampFloor = 10000000000000000ULL;    // 1e16

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A recorded video is a file: it is opened by the backends that read files
// only. Any backend would also try the camera ones, which for a name they
// cannot open probe every camera on the USB bus (gPhoto2: thousands of
// models, leaking what it allocates) or take a "%d" in the name for an image
// sequence.
bool OpenVideoFile(const std::string& path, cv::VideoCapture* capture) {
  for (const cv::VideoCaptureAPIs api : {cv::CAP_FFMPEG, cv::CAP_GSTREAMER}) {
    if (cv::videoio_registry::hasBackend(api) && capture->open(path, api)) return true;
  }
  return false;
}
}  // namespace

bool ParseVideoStampLine(const std::string& line, std::uint64_t* stamp) {
  std::size_t i = 0;
  while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])) != 0) ++i;
  std::uint64_t value = 0;
  // Integers separated by runs of non-digits; the last one counts. A value
  // that does not fit in 64 bits stops the reading, keeping the one before.
  while (i < line.size() && IsDigit(line[i])) {
    std::uint64_t current = 0;
    bool overflow = false;
    for (; i < line.size() && IsDigit(line[i]); ++i) {
      const std::uint64_t digit = static_cast<std::uint64_t>(line[i] - '0');
      if (current > (UINT64_MAX - digit) / 10) overflow = true;
      current = current * 10 + digit;
    }
    if (overflow) break;
    value = current;
    while (i < line.size() && !IsDigit(line[i])) ++i;
  }
  if (value < kMicrosecondStampFloor) return false;
  if (value <= kNanosecondStampFloor) {
    *stamp = static_cast<std::uint64_t>(static_cast<double>(value) * 1000.0);
  } else {
    *stamp = value;
  }
  return true;
}

PortVideoHandler::PortVideoHandler(const std::string& port, std::vector<std::string> video_paths,
                                   std::string timestamp_path, std::vector<std::string> camera_names)
    : port_(port), video_paths_(std::move(video_paths)), timestamp_path_(std::move(timestamp_path)) {
  topic_attr_.type = TOPIC_TYPE_VIDEO;
  topic_attr_.name = port;
  topic_attr_.camera_names = std::move(camera_names);
}

PortVideoHandler::~PortVideoHandler() { Close(); }

adStatus_t PortVideoHandler::Open() {
  if (ready_) return AD_STATUS_SUCCESS;
  if (video_paths_.size() != topic_attr_.camera_names.size()) {
    ORV_ERROR(kTag) << "video size not match!";
    return AD_STATUS_INTERNAL_ERROR;
  }
  if (video_paths_.size() > kMaxPortVideos) {
    ORV_ERROR(kTag) << "Video size overflow!";
    return AD_STATUS_INTERNAL_ERROR;
  }
  std::string error;
  const int fd = common::utils::FileSystem::OpenRegularFile(timestamp_path_, &error);
  if (fd < 0) {
    ORV_ERROR(kTag) << "Cannot open timestamp file " << timestamp_path_ << " (" << error << ")";
    return OpenFailureStatus(timestamp_path_);
  }
  timestamp_file_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::in);  // closes fd
  stamp_offset_ = 0;
  stamp_lines_ = 0;
  stamp_end_ = false;
  captures_.clear();
  topic_attr_.image_configs.clear();
  std::uint64_t capacity = sizeof(std::uint64_t);
  for (const auto& path : video_paths_) {
    // Only a regular file reaches the decoders: they would wait in the open
    // of a pipe beyond a stop request, and take a device or a directory for
    // a stream or an image sequence before refusing it.
    const int fd = common::utils::FileSystem::OpenRegularFile(path, &error);
    if (fd < 0) {
      ORV_ERROR(kTag) << "Cannot open video file " << path << " (" << error << ")";
      return OpenFailureStatus(path);
    }
    ::close(fd);
    cv::VideoCapture capture;
    if (!OpenVideoFile(path, &capture)) {
      ORV_ERROR(kTag) << "Cannot open video file " << path;
      return AD_STATUS_FILE_NOT_FOUND;
    }
    const int width = static_cast<int>(capture.get(cv::CAP_PROP_FRAME_WIDTH));
    const int height = static_cast<int>(capture.get(cv::CAP_PROP_FRAME_HEIGHT));
    const std::uint64_t bytes = static_cast<std::uint64_t>(width > 0 ? width : 0) *
                                static_cast<std::uint64_t>(height > 0 ? height : 0) * 3;
    capacity += bytes;
    if (width <= 0 || height <= 0 || capacity > UINT32_MAX) {
      ORV_ERROR(kTag) << "Cannot open video file " << path << " (frame size " << width << " x " << height << ")";
      return AD_STATUS_FILE_NOT_FOUND;
    }
    captures_.push_back(std::move(capture));
    topic_attr_.image_configs.emplace_back(height, width, 3);
  }
  data_capacity_ = static_cast<std::uint32_t>(capacity);
  ready_ = true;
  read_started_ = false;
  return AD_STATUS_SUCCESS;
}

adStatus_t PortVideoHandler::Close() {
  if (ready_) {
    timestamp_file_.reset();
    for (auto& capture : captures_) capture.release();
    ready_ = false;
  }
  return AD_STATUS_SUCCESS;
}

adStatus_t PortVideoHandler::GetTopicAttr(std::vector<Any>* attrs) {
  if (attrs == nullptr) return AD_STATUS_NULL_POINTER;
  attrs->emplace_back(topic_attr_);
  return AD_STATUS_SUCCESS;
}

PortVideoHandler::LineRead PortVideoHandler::ReadStampLine(std::string* line) {
  using Traits = std::char_traits<char>;
  line->clear();
  if (!timestamp_file_) stamp_end_ = true;
  while (!stamp_end_) {
    const Traits::int_type c = timestamp_file_->sbumpc();
    if (Traits::eq_int_type(c, Traits::eof())) {
      stamp_end_ = true;
      break;
    }
    ++stamp_offset_;
    if (Traits::to_char_type(c) == '\n') break;
    if (line->size() == kMaxStampLineBytes) return LineRead::kTooLong;
    line->push_back(Traits::to_char_type(c));
  }
  if (stamp_end_ && line->empty()) return LineRead::kEnd;
  ++stamp_lines_;
  return LineRead::kLine;
}

PortVideoHandler::StampPosition PortVideoHandler::StampTell() const { return {stamp_offset_, stamp_lines_}; }

void PortVideoHandler::StampSeek(const StampPosition& position) {
  if (!timestamp_file_) return;
  timestamp_file_->pubseekpos(static_cast<std::streamoff>(position.offset), std::ios::in);
  stamp_offset_ = position.offset;
  stamp_lines_ = position.line;
  stamp_end_ = false;
}

bool PortVideoHandler::RestIsBlank() {
  using Traits = std::char_traits<char>;
  if (stamp_end_ || !timestamp_file_) return true;
  const StampPosition here = StampTell();
  bool blank = false;
  // Bounded: a file that goes on with nothing but white space for longer
  // than a line is no dumper's either.
  for (std::size_t i = 0; i <= kMaxStampLineBytes; ++i) {
    const Traits::int_type c = timestamp_file_->sbumpc();
    if (Traits::eq_int_type(c, Traits::eof())) {
      blank = true;
      break;
    }
    if (std::isspace(static_cast<unsigned char>(Traits::to_char_type(c))) == 0) break;
  }
  StampSeek(here);
  return blank;
}

adStatus_t PortVideoHandler::read_time(std::uint64_t* stamp, std::uint32_t* line_length) {
  std::string line;
  const LineRead read = ReadStampLine(&line);
  if (read == LineRead::kTooLong) {
    damage_ = "stamp file " + timestamp_path_ + " is damaged at line " + std::to_string(stamp_lines_ + 1) +
              ": it is longer than " + std::to_string(kMaxStampLineBytes) + " bytes";
    ORV_ERROR(kTag) << damage_ << "; its replay stops there";
    stamp_end_ = true;
    ORV_LOG_STATUS(AD_STATUS_INTERNAL_ERROR);
    return AD_STATUS_INTERNAL_ERROR;
  }
  std::uint64_t value = 0;
  if (read == LineRead::kEnd || !ParseVideoStampLine(line, &value)) {
    // The end of the file, or a last line without a stamp (a dumper stopped
    // while it wrote its last line), ends the input. A line without a stamp
    // that more lines follow (a header, a blank line) is damage: the
    // frames after it would otherwise never be replayed, without a word.
    if (read == LineRead::kLine && !RestIsBlank()) {
      std::string shown = line.size() > 40 ? line.substr(0, 40) + "..." : line;
      for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
      }
      damage_ = "stamp file " + timestamp_path_ + " is damaged at line " + std::to_string(stamp_lines_) + ": " +
                (line.find_first_not_of(" \t\r") == std::string::npos ? std::string("it is blank")
                                                                       : "it holds no stamp (\"" + shown + "\")") +
                " and more lines follow";
      ORV_ERROR(kTag) << damage_ << "; its replay stops there";
      stamp_end_ = true;
      ORV_LOG_STATUS(AD_STATUS_INTERNAL_ERROR);
      return AD_STATUS_INTERNAL_ERROR;
    }
    ORV_INFO(kTag) << "Reach end of file.";
    ORV_LOG_STATUS(AD_STATUS_REACH_END_OF_FILE);
    return AD_STATUS_REACH_END_OF_FILE;
  }
  if (line_length != nullptr) *line_length = static_cast<std::uint32_t>(line.size());
  *stamp = value;
  return AD_STATUS_SUCCESS;
}

adStatus_t PortVideoHandler::read_data(TopicRawData* node, bool* end) {
  if (!ready_) return AD_STATUS_INVALID_ARGUMENTS;
  if (node == nullptr || end == nullptr) return AD_STATUS_NULL_POINTER;
  read_started_ = true;
  node->topic = port_;
  *end = false;
  if (stamp_end_) {
    ORV_INFO(kTag) << "Reach end of file.";
    *end = true;
    return AD_STATUS_SUCCESS;
  }
  std::uint64_t stamp = 0;
  if (read_time(&stamp, nullptr) != AD_STATUS_SUCCESS) {
    *end = true;
    return AD_STATUS_SUCCESS;
  }
  node->raw_data.timestamp = stamp;
  std::uint8_t* block = node->raw_data.data;
  if (block == nullptr) {
    *end = true;  // GetNextNode always gives a block of at least the stamp's 8 bytes
    return AD_STATUS_SUCCESS;
  }
  for (std::size_t i = 0; i < sizeof(stamp); ++i) block[i] = static_cast<std::uint8_t>(stamp >> (8 * i));
  std::uint64_t offset = sizeof(std::uint64_t);
  for (std::size_t i = 0; i < captures_.size(); ++i) {
    const ImageConfig& config = topic_attr_.image_configs[i];
    // Decoded straight into the node. A frame of another geometry or format
    // makes OpenCV allocate a matrix of its own instead.
    cv::Mat frame(config.height, config.width, CV_8UC3, block + offset);
    if (!captures_[i].read(frame)) {
      ORV_INFO(kTag) << "Reach end of file.";
      *end = true;
      return AD_STATUS_SUCCESS;
    }
    if (frame.data != block + offset || frame.rows != config.height || frame.cols != config.width ||
        frame.type() != CV_8UC3) {
      ORV_ERROR(kTag) << "Frame of video " << i << " is " << frame.cols << " x " << frame.rows << " (type "
                      << frame.type() << "), the video reported " << config.width << " x " << config.height
                      << "; the input ends here";
      *end = true;
      return AD_STATUS_SUCCESS;
    }
    offset += static_cast<std::uint64_t>(config.ImageSize());
  }
  node->raw_data.size = static_cast<std::uint32_t>(offset);
  return AD_STATUS_SUCCESS;
}

adStatus_t PortVideoHandler::SeekToSec(unsigned int second) {
  if (!ready_) {
    ORV_ERROR(kTag) << "Video files not ready";
    ORV_LOG_STATUS(AD_STATUS_INTERNAL_ERROR);
    return AD_STATUS_INTERNAL_ERROR;
  }
  if (read_started_) {
    ORV_ERROR(kTag) << "only support seek at start";
    ORV_LOG_STATUS(AD_STATUS_INTERNAL_ERROR);
    return AD_STATUS_INTERNAL_ERROR;
  }
  if (second == 0) return AD_STATUS_SUCCESS;
  const std::uint64_t target = static_cast<std::uint64_t>(static_cast<double>(second) * 1e9);
  std::uint64_t reference = 0;
  std::uint64_t frame_index = 0;
  while (true) {
    // A stop asked for while a long stamp file is read ends the seek.
    if (common::utils::ProcessStopRequested()) {
      ORV_ERROR(kTag) << "seek in stamp file " << timestamp_path_ << " stopped at line " << stamp_lines_ + 1
                      << ": a stop was requested";
      ORV_LOG_STATUS(AD_STATUS_INTERNAL_ERROR);
      return AD_STATUS_INTERNAL_ERROR;
    }
    const StampPosition line_start = StampTell();
    std::uint64_t stamp = 0;
    const adStatus_t status = read_time(&stamp, nullptr);
    if (status != AD_STATUS_SUCCESS) {
      ORV_LOG_STATUS(status);
      return status;
    }
    if (frame_index == 0) reference = stamp;
    // A stamp before the reference never counts as reaching the target.
    if (stamp >= reference && stamp - reference >= target) {
      StampSeek(line_start);
      break;
    }
    ++frame_index;
  }
  for (auto& capture : captures_) capture.set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(frame_index));
  return AD_STATUS_SUCCESS;
}

adStatus_t PortVideoHandler::PeekFirstStamp(std::uint64_t* stamp) {
  if (stamp == nullptr) return AD_STATUS_NULL_POINTER;
  if (!ready_ || read_started_) return AD_STATUS_INTERNAL_ERROR;
  const StampPosition start = StampTell();
  std::string line;
  const LineRead read = ReadStampLine(&line);
  StampSeek(start);
  std::uint64_t value = 0;
  if (read != LineRead::kLine || line.empty() || !ParseVideoStampLine(line, &value)) {
    return AD_STATUS_REACH_END_OF_FILE;
  }
  *stamp = value;
  return AD_STATUS_SUCCESS;
}

}  // namespace sensor
}  // namespace orvanta
