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
// larger ones nanoseconds. The end of the file ends the input, and so does a
// last line without a stamp (no integer, or one below 1e15: a dumper stopped
// while writing it) when nothing but white space follows it. A line without
// a stamp that more lines follow (a header, a blank line) is damage: the
// input ends there and damage() names the line. The stamp file is opened
// only when it is a regular file (a pipe would hold the open beyond a stop
// request, a device such as /dev/zero never ends, a directory holds no line),
// and so is every video; a line longer than kMaxStampLineBytes ends the input
// as damage: a dumper's line is about 30 bytes, and a file without line
// breaks is no stamp file. A stop request (ProcessStopRequested) ends a seek.
//
// A frame whose geometry differs from what its video reported at Open is
// refused: the input ends there, so that a node never carries bytes that no
// frame wrote.
#pragma once

#include <ext/stdio_filebuf.h>

#include <cstdint>
#include <memory>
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

  /// Longest stamp line read; a longer one ends the input as damage.
  static constexpr std::size_t kMaxStampLineBytes = 4096;

  /// Opens the stamp file and every video. 0; -4 for more than four videos
  /// or camera names that do not match the videos; -6 when the stamp file or
  /// a video is missing or a video cannot be decoded; -1 when the stamp file
  /// or a video is there but refused (not a regular file, unreadable).
  adStatus_t Open() override;
  adStatus_t Close() override;
  adStatus_t GetTopicAttr(std::vector<Any>* attrs) override;
  adStatus_t SeekToSec(unsigned int second) override;
  adStatus_t PeekFirstStamp(std::uint64_t* stamp) override;
  adStatus_t read_data(TopicRawData* node, bool* end) override;
  /// Reads the next stamp line. 0; -42 at the end of the stamp file or for a
  /// last line without a stamp; -4 for a line longer than
  /// kMaxStampLineBytes or a line without a stamp that more lines follow
  /// (damage() then says which). `line_length` may be null.
  adStatus_t read_time(std::uint64_t* stamp, std::uint32_t* line_length);

  const PortVideoTopicAttr& topic_attr() const { return topic_attr_; }

 private:
  std::string port_;
  std::vector<std::string> video_paths_;
  std::string timestamp_path_;
  enum class LineRead { kLine, kEnd, kTooLong };
  /// Reads the stamp file up to the next line feed (consumed, not kept).
  LineRead ReadStampLine(std::string* line);
  /// Whether nothing but white space is left in the stamp file (looked at
  /// without moving on).
  bool RestIsBlank();
  /// Where the next stamp line starts, and the lines read before it.
  struct StampPosition {
    std::uint64_t offset;
    std::uint64_t line;
  };
  StampPosition StampTell() const;
  void StampSeek(const StampPosition& position);

  std::vector<cv::VideoCapture> captures_;
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> timestamp_file_;
  std::uint64_t stamp_offset_ = 0;  ///< bytes read from the stamp file
  std::uint64_t stamp_lines_ = 0;   ///< lines read from the stamp file
  bool stamp_end_ = false;          ///< the stamp file's end (or damage) was met
  PortVideoTopicAttr topic_attr_;
};

/// The stamp of one stamp-file line in ns, or false when the line ends the
/// input (no integer, or a last integer below 1e15).
bool ParseVideoStampLine(const std::string& line, std::uint64_t* stamp);

}  // namespace sensor
}  // namespace orvanta
