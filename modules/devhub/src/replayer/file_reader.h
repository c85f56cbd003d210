// FileReader: the source stage of the replay. Reads the replay input
// configuration (JSON), builds one input per configured source (a record
// file, or the videos of a camera port), opens them, cuts them all at one
// common instant (the earliest first stamp of all inputs plus the start
// second), and runs one merge thread that commits the inputs' nodes in stamp
// order into one DataBuffer<TopicRawData>. Across gaps longer than the
// smoothing step it commits filler nodes that far apart; it ends with a stop
// node after the last input ran out, or before the first node past the end
// of the replay (its first stamp plus the duration).
//
// Configuration (every value of another kind than its member takes is
// refused, naming the member; a key given as null counts as given):
//   { "buffer_config": { "buffer_size": 100 },            // optional, 1 to 2^32-1
//     "input_config": {
//       "base_path": "/data",                             // optional prefix
//       "inputs": [ { "filepath": "a.rec" },              // "type" absent or "NORMAL"
//                   { "type": "VIDEO", "port": "8", "timestamp": "ts.txt",
//                     "videos": [ { "camera_idx": "0", "filepath": "cam0.avi" } ] } ] } }
// Paths ("filepath", "timestamp") are non-empty strings; "type", when given,
// is "NORMAL" or "VIDEO". A recording listed twice (by its path, or as the
// same file under another name) is refused: it would be replayed twice. A
// member that nothing reads and an empty "inputs" list are said (WARN).
// Every "filepath" and "timestamp" is appended unchanged to the prefix: the
// constructor's base path + "/" when it is not empty, else "base_path" + "/"
// when present, else nothing.
//
// Threads and calls: the owner calls Open, GetTopicAttr, GetBufferPtr, Start,
// Stop and Join from one thread. After Start only the merge thread touches
// the inputs and the heads. The merge thread never sleeps: it waits only in
// the buffer's blocking commit (back-pressure from the dispatcher) and leaves
// when Stop clears its running flag and stops the buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devhub/replayer/replayer.h"
#include "devhub/util/data_buffer.h"
#include "devhub/util/worker_thread.h"
#include "groundwork/any.h"
#include "replayer/base_file_handler.h"

namespace orvanta {
namespace sensor {

/// Capacity of the replay buffer when the configuration names none.
constexpr std::uint32_t kDefaultReplayBufferSize = 100;

/// What the replay input configuration says, before any file is opened.
struct ReplayInputConfig {
  struct Video {
    std::string camera_idx;
    std::string filepath;  ///< with the prefix
  };
  struct Input {
    bool video = false;
    std::string filepath;   ///< record input, with the prefix
    std::string timestamp;  ///< video input, with the prefix
    std::string port;       ///< video input, unchanged
    std::vector<Video> videos;
  };
  std::uint32_t buffer_size = kDefaultReplayBufferSize;
  std::vector<Input> inputs;
  /// What is read but not refused: a member that nothing reads (a misspelt
  /// key), an empty "inputs" list. One text per finding, naming the member
  /// and where; the file reader logs them as WARN lines.
  std::vector<std::string> warnings;
};

/// Parses a replay input configuration text. 0; -1 for text that is not
/// JSON (or beyond the JSON limits, or naming a member twice), a required key
/// that is missing, a value that its member does not take, or a recording
/// path listed twice; `*error` then
/// names the member (and the input) and says what is wrong. Files are not
/// opened.
adStatus_t ParseReplayInputConfig(const std::string& text, const std::string& base_path, ReplayInputConfig* config,
                                  std::string* error);

class FileReader {
 public:
  FileReader(const std::string& config_path, const std::string& base_path, std::uint32_t start_sec,
             std::uint32_t duration_sec, std::uint64_t smooth_ns);
  /// Stop, Join, then releases the inputs (closing them).
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  /// Reads the configuration, builds the buffer and the inputs, opens them
  /// (an empty input is left out), cuts them at the start instant and reads
  /// each one's first node. 0; -6 when the configuration cannot be read; -1
  /// when it is invalid; -42 when the start lies past an input's end; an
  /// input's failure otherwise.
  adStatus_t Open();
  /// Appends every input's topic attributes, in input order. -16 for null,
  /// -4 before Open succeeded.
  adStatus_t GetTopicAttr(std::vector<Any>* attrs);
  /// The replay buffer (empty before Open built it). -16 for null.
  adStatus_t GetBufferPtr(std::shared_ptr<DataBuffer<TopicRawData>>* out);
  /// Starts the merge thread once. -4 before Open succeeded.
  adStatus_t Start();
  /// Clears the running flag, then stops the buffer (final: it releases a
  /// consumer waiting for its next node). -4 before Open succeeded.
  adStatus_t Stop();
  /// Waits for the merge thread. -4 before Open succeeded.
  adStatus_t Join();

  /// One line per input that ended on damaged data (path, byte offset and
  /// what was wrong), in the order met; empty while every input read
  /// cleanly. Any thread.
  std::vector<std::string> damage() const;

  /// The merge thread runs (cleared by Stop and when the thread ends).
  bool running() const { return thread_.running(); }
  std::size_t input_count() const { return handlers_.size(); }

 private:
  adStatus_t InitFromConfigFile();
  /// Positions every input at the first node at or after `cut_ns`.
  adStatus_t CutInputsAt(std::uint64_t cut_ns);
  void threadWorker();
  /// Commits `node`, waiting for room; false when the buffer takes nothing
  /// more (ERROR only when that is not a stop).
  bool Commit(const ReplayNodePtr& node);
  /// Commits a node that carries no data (a filler or the stop node).
  bool CommitMarker(const char* topic, std::uint64_t stamp);
  /// Keeps the input's damage line, if any.
  void NoteDamage(const BaseFileHandler& handler);

  std::vector<std::shared_ptr<BaseFileHandler>> handlers_;
  std::vector<ReplayNodePtr> heads_;
  std::shared_ptr<DataBuffer<TopicRawData>> buffer_;
  std::string config_path_;
  std::string base_path_;
  std::uint64_t smooth_ns_ = 0;
  ReplayTimeline timeline_;  ///< replay time of the nodes and fillers committed
  bool opened_ = false;
  std::uint32_t start_sec_ = 0;
  std::uint64_t duration_ns_ = 0;
  std::uint64_t start_time_ = 0;
  std::uint64_t end_time_ = 0;
  mutable std::mutex damage_mutex_;  ///< guards damage_ (merge thread writes, any thread reads)
  std::vector<std::string> damage_;
  WorkerThread thread_;  ///< last: its thread uses the members above
};

}  // namespace sensor
}  // namespace orvanta
