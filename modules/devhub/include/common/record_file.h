// Record files: the raw packets of one or more named topics, in recording
// order, each with its time stamp. Written by the dumpers, read back by the
// replay.
//
// Layout (little-endian, no gaps, no trailer):
//   u8  magic 107
//   u8  topic count N
//   N x topic record: u8 id, u32 entry size, u8 name length n, n name bytes
//   u32 header blob length L, L blob bytes (written empty)
//   entries up to the end of the file:
//       u8 topic id, u64 time stamp (ns), u32 payload size S, S payload bytes
// The optional companion "<path>.sec_index" holds an i32 count K and K u64
// offsets: offset k is where reading resumes after a seek to second k.
//
// This header also holds the raw recorder (`Recorder`), which appends
// unframed bytes to a file through a sliding memory-mapped window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "groundwork/status.h"

namespace orvanta {
namespace sensor {

// ---- on-disk layout, pinned ------------------------------------------------

/// Sizes of the fixed parts of a record file.
constexpr std::size_t kRecordFilePrefixSize = 2;        ///< magic, topic count
constexpr std::size_t kRecordTopicFixedSize = 6;        ///< id, entry size, name length
constexpr std::size_t kRecordBlobLengthSize = 4;        ///< u32 blob length
constexpr std::size_t kRecordEntryHeaderSize = 13;      ///< id, stamp, payload size
constexpr std::size_t kRecordEntryStampOffset = 1;      ///< within the entry header
constexpr std::size_t kRecordEntrySizeOffset = 9;       ///< within the entry header
constexpr std::size_t kRecordMaxTopics = 255;           ///< ids and the count are one byte
constexpr std::size_t kRecordMaxTopicNameLength = 255;  ///< the name length is one byte
constexpr std::size_t kSecIndexCountSize = 4;           ///< i32 count of the index file
constexpr std::size_t kSecIndexOffsetSize = 8;          ///< u64 per second
/// Suffix of the per-second index companion of a record file.
constexpr const char* kSecIndexSuffix = ".sec_index";

static_assert(kRecordEntryHeaderSize == sizeof(std::uint8_t) + sizeof(std::uint64_t) + sizeof(std::uint32_t),
              "entry header: u8 id, u64 stamp, u32 size");
static_assert(kRecordEntrySizeOffset == kRecordEntryStampOffset + sizeof(std::uint64_t), "size follows the stamp");
static_assert(kRecordTopicFixedSize == sizeof(std::uint8_t) + sizeof(std::uint32_t) + sizeof(std::uint8_t),
              "topic record: u8 id, u32 entry size, u8 name length");
static_assert(kSecIndexCountSize == sizeof(std::int32_t) && kSecIndexOffsetSize == sizeof(std::uint64_t),
              "index: i32 count, u64 offsets");

/// The header of a record file: the topic table and the opaque blob.
struct RecordFileHeader {
  std::map<std::uint8_t, std::string> id_to_topic;
  std::map<std::uint8_t, std::uint32_t> id_to_entry_size;
  std::map<std::string, std::uint8_t> topic_to_id;
  std::vector<std::uint8_t> header_blob;

  static const std::uint8_t RECORD_MAGIC_NUM;  ///< 107, the first byte of every record file
};

/// Common base of the record file reader and writer. Readers and writers are
/// held and destroyed as their own types, never through this base.
class RecordFileHandler {
 public:
  RecordFileHandler() = default;

  virtual adStatus_t open(const std::string& path) = 0;
  virtual adStatus_t close() = 0;
  /// Whether a file is open. Takes no lock.
  virtual bool is_open() { return opened_; }
  /// Copy of the header. Takes no lock: call it while no other operation runs.
  virtual RecordFileHeader get_header() { return header_; }

 protected:
  ~RecordFileHandler() = default;

  RecordFileHeader header_;
  bool opened_ = false;
};

// ---- raw recorder -----------------------------------------------------------

struct RecorderImpl;

/// Appends raw bytes, without framing, to one file written through a sliding
/// memory-mapped window of 32 MiB. Used from one thread at a time (no lock).
///
/// While the file is open it is grown window by window; each window's blocks
/// are reserved before it is mapped, so a full disk makes Open or Write
/// return false instead of faulting on the mapping. When the recorder is
/// closed (destroyed, or opened again) the file is cut to the bytes written.
/// The final path component is never followed when it is a symbolic link.
class Recorder {
 public:
  Recorder();
  virtual ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  /// Closes any earlier file and starts `path` afresh (created with mode 0664
  /// or truncated). False, with a message on standard error, when the file
  /// cannot be opened or its first window cannot be reserved and mapped.
  bool Open(const std::string& path);
  /// Appends `length` bytes (below 2^31 per call). True when all were
  /// written, also for 0; false without an open window or when the next
  /// window cannot be reserved and mapped (the bytes before it stay written).
  bool Write(const std::uint8_t* data, std::uint64_t length);
  /// True while a window is mapped.
  bool Ok();

 private:
  std::unique_ptr<RecorderImpl> impl_;
};

}  // namespace sensor
}  // namespace orvanta
