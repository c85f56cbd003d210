// PortVideoHandler: the replay input over the videos of one camera port (one
// video per camera, as a camera dumper writes them) and one of their stamp
// text files. Every node carries one frame of every camera with their common
// stamp, laid out as the virtual camera channel takes a whole frame:
//
//   offset 0   u64 stamp in ns (host order)
//   offset 8   frame of video 0: h0 rows x w0 columns x 3 bytes, no padding
//   ...        frame of video 1, and so on
//
// Stamp file: line k belongs to frame k of every video; its stamp is the last
// unsigned integer on the line. Values from 1e15 to 1e16 are microseconds,
// larger ones nanoseconds; a smaller value, an empty line or the end of the
// file ends the input.
//
// A frame whose geometry differs from what its video reported at Open is
// refused: the input ends there, so that a node never carries bytes that no
// frame wrote.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "replayer/base_file_handler.h"

namespace cv {
class VideoCapture;
}

namespace orvanta {
namespace sensor {

/// Most videos one port replays (the slots of a virtual camera channel).
constexpr std::size_t kMaxPortVideos = 4;

class PortVideoHandler : public BaseFileHandler {
 public:
  PortVideoHandler(const std::string& port, std::vector<std::string> video_paths, std::string timestamp_path,
                   std::vector<std::string> camera_names);
  ~PortVideoHandler() override;

  /// Opens the stamp file and every video. 0; -4 for more than four videos
  /// or camera names that do not match the videos; -6 when the stamp file or
  /// a video cannot be opened.
  adStatus_t Open() override;
  adStatus_t Close() override;
  adStatus_t GetTopicAttr(std::vector<Any>* attrs) override;
  adStatus_t SeekToSec(unsigned int second) override;
  adStatus_t PeekFirstStamp(std::uint64_t* stamp) override;
  adStatus_t read_data(TopicRawData* node, bool* end) override;
  /// Reads the next stamp line. 0; -42 at the end of the stamp file, for an
  /// empty line or a stamp below 1e15. `line_length` may be null.
  adStatus_t read_time(std::uint64_t* stamp, std::uint32_t* line_length);

  const PortVideoTopicAttr& topic_attr() const { return topic_attr_; }

 private:
  std::string port_;
  std::vector<std::string> video_paths_;
  std::string timestamp_path_;
  std::vector<cv::VideoCapture> captures_;
  std::ifstream timestamp_file_;
  PortVideoTopicAttr topic_attr_;
};

/// The stamp of one stamp-file line in ns, or false when the line ends the
/// input (no integer, or a last integer below 1e15).
bool ParseVideoStampLine(const std::string& line, std::uint64_t* stamp);

}  // namespace sensor
}  // namespace orvanta
