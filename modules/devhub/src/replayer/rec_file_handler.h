// RecFileHandler: the replay input over one record file. Every node carries
// one entry (topic, stamp, payload); the input's topics are the record
// header's, each with its entry size.
#pragma once

#include <string>
#include <vector>

#include "common/record_file_reader.h"
#include "replayer/base_file_handler.h"

namespace orvanta {
namespace sensor {

class RecFileHandler : public BaseFileHandler {
 public:
  explicit RecFileHandler(const std::string& file_path);
  ~RecFileHandler() override;

  /// 0 and ready; -42 for an empty file; -6 for a missing one; -1 for one
  /// that is there but refused (not a regular file, unreadable, malformed).
  /// A second Open of a ready input does nothing.
  adStatus_t Open() override;
  adStatus_t Close() override;
  /// One RecTopicAttr per header topic, in ascending topic id.
  adStatus_t GetTopicAttr(std::vector<Any>* attrs) override;
  adStatus_t SeekToSec(unsigned int second) override;
  adStatus_t PeekFirstStamp(std::uint64_t* stamp) override;
  /// Fills `node` with the next entry, its block sized to the payload. The
  /// entry's size on success; 0 with `*end` set when the file is exhausted
  /// or an entry cannot be read (an unknown topic, a payload running past
  /// the end of the file or longer than the largest declared entry size):
  /// damage() then says where. An entry larger than any replay channel
  /// carries is passed over with a warning. -1 before Open; -16 for null.
  adStatus_t read_data(TopicRawData* node, bool* end) override;

  const std::string& file_path() const { return file_path_; }

 private:
  void NoteDamage(const std::string& reason);

  std::vector<RecTopicAttr> topic_attrs_;
  RecordFileReadHandler reader_;
  std::string file_path_;
};

}  // namespace sensor
}  // namespace orvanta
