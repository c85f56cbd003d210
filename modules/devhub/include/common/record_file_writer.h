// Writer of one record file (layout in common/record_file.h).
//
// Topics are collected after `open`; the header is written together with the
// first entry, so a file opened and closed without an entry stays empty.
// Every entry is handed to the operating system (one write call, no sync to
// the disk) before AppendEntry returns: when the recording process dies, the
// file holds every entry appended before, at most the last one cut.
//
// A failed write (a full disk) cuts the file back to its last whole entry
// (to nothing when the header did not get out), is logged once with the
// system's reason, and every later append fails without a line until the
// next open: the file stays readable to its end.
//
// Threads: `mutex_` serialises open, close, AddTopic, AppendEntry and
// write_error, so one thread may append while another closes. is_open and
// get_header take no lock.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/record_file.h"
#include "devhub/data_type.h"

namespace orvanta {
namespace sensor {

class RecordFileWriteHandler : public RecordFileHandler {
 public:
  RecordFileWriteHandler() = default;
  /// Constructs and opens `path`; test is_open() for the outcome.
  explicit RecordFileWriteHandler(const std::string& path);
  ~RecordFileWriteHandler();
  RecordFileWriteHandler(const RecordFileWriteHandler&) = delete;
  RecordFileWriteHandler& operator=(const RecordFileWriteHandler&) = delete;

  /// Creates `path`, or empties it when it exists, and resets the topic
  /// table. 0; -4 when a file is already open or `path` cannot be opened.
  adStatus_t open(const std::string& path) override;
  /// Closes the file. 0; -1 when no file is open. The topic table stays.
  adStatus_t close() override;

  /// Adds a topic with the largest payload its entries carry; ids are 1, 2,
  /// ... in the order of addition (a name added twice gets a second id, used
  /// from then on). 0; -1 without an open file, after the header was written,
  /// for a name longer than 255 bytes or for a 256th topic.
  adStatus_t AddTopic(const std::string& name, std::uint32_t entry_size);

  /// Appends one entry: the header first when it is not written yet, then
  /// the topic's id, `data`'s stamp, size and `data->size` bytes at
  /// `data->data`. 0; -1 without an open file, for a topic never added or a
  /// null `data`; -4 when a write fails or failed before (see write_error).
  adStatus_t AppendEntry(const std::string& topic, const RawData* data);

  /// The errno of the write that failed since the last open, or 0.
  int write_error();

 private:
  /// Serialises the header into `header_bytes_` (no I/O).
  void BuildHeader();
  /// Writes all `count` pieces, retrying short writes. 0 or -4; a failure
  /// (the first one: logged, with `what`) cuts the file back to `good_end_`.
  adStatus_t WritePieces(iovec* pieces, int count, const char* what);

  int fd_ = -1;
  std::string path_;
  bool header_written_ = false;
  bool failed_ = false;  ///< a write failed; every later write fails until open
  int write_errno_ = 0;  ///< errno of that write
  std::uint64_t good_end_ = 0;  ///< bytes of the header and the whole entries written
  std::vector<std::uint8_t> header_bytes_;
  std::vector<std::uint8_t> staging_;  ///< entry header and payload in one piece
  std::mutex mutex_;
};

/// Keeps an earlier recording at `path` from being overwritten: when `path`
/// holds at least one byte it is renamed to the first free numbered name
/// (`lidar.dump.rec` -> `lidar.dump.1.rec`, `lidar.dump.2.rec`, ...), together
/// with its ".sec_index" companion, and that name goes to `*kept_as` (may be
/// null). A missing or empty file is left alone (`*kept_as` empty). 0, or -4
/// when the earlier file cannot be moved.
adStatus_t KeepEarlierRecording(const std::string& path, std::string* kept_as);

}  // namespace sensor
}  // namespace orvanta
