// Reader of one record file (layout in common/record_file.h) and its
// optional ".sec_index" companion.
//
// The file is outside input: every size read from it (name and blob lengths,
// the index count, payload sizes) is checked against the bytes the file holds
// and, for payloads, against the caller's buffer before anything is allocated
// or copied. A payload that does not fit is refused as a failed read.
//
// A ".sec_index" offset is used only when it lands on the first entry of the
// second asked for: a header with a listed topic, a stamp in that second
// (counted from the file's first entry) and a payload inside the file,
// followed by another such header or by the end of the file, and preceded by
// an entry of an earlier second (found by walking the entries from the
// nearest earlier offset of the index, as a scan from there would; at most
// kMaxIndexLookback seconds back and kMaxIndexWalk entries, read a block at
// a time, or the seek scans instead). Any other
// offset (a stale or damaged index pointing into the middle of an entry, at a
// later entry of the same second or at an entry of another second, or at or
// past the end of the file) is passed over, and the seek scans instead; so is
// a second the index does not list (an index shorter than the recording).
// Open reads only the index's count, which must fit in the index file; a seek
// reads the offsets it needs, so an index file that claims more seconds than
// it could ever be asked for, such as a sparse file claiming 2^31 offsets,
// costs neither memory nor time. The index file stays open until
// clearSeekTable (or the next index loaded, or the reader's end).
//
// The record file and its index are opened only when they are regular files:
// a pipe, a device or a directory is refused at once, naming it and its kind
// (a pipe would hold the open until a writer came).
//
// A stop request (ProcessStopRequested, set by the programs' SIGTERM
// handler) ends a seek: it fails, and the reader with it.
//
// Once a read has reached the end of the file or failed, the reader keeps
// failing (the end of the file keeps giving -42) until the next open; a seek
// does not bring it back into use, so a seek belongs before the first read.
//
// Reading: the file is read in blocks of kReadBlockSize bytes into the
// reader's own buffer (one positioned read per block), and entry headers are
// parsed and payloads copied out of it; a payload larger than a block goes
// from the file straight into the caller's buffer. Topic names are looked up
// by id in a table of 256 names built from the header.
//
// Threads: `mutex_` serialises open, close, ReadEntry and SeekToSecond.
// get_header, is_open and clearSeekTable take no lock: call them while no
// other operation runs (the replay calls them from the thread that opens).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/record_file.h"
#include "devhub/data_type.h"

namespace orvanta {
namespace sensor {

class RecordFileReadHandler : public RecordFileHandler {
 public:
  /// Bytes read from the file at a time.
  static constexpr std::size_t kReadBlockSize = 256 * 1024;
  /// Bytes read at a time when entry headers are looked at in place.
  static constexpr std::size_t kPeekBlockSize = 64 * 1024;
  /// Most seconds an index offset is checked back for an earlier offset, and
  /// most entries walked from there: beyond either the seek scans.
  static constexpr std::uint32_t kMaxIndexLookback = 1u << 16;
  static constexpr std::uint32_t kMaxIndexWalk = 1u << 16;

  RecordFileReadHandler() = default;
  /// Constructs and opens `path`; test is_open() for the outcome.
  explicit RecordFileReadHandler(const std::string& path);
  ~RecordFileReadHandler();
  RecordFileReadHandler(const RecordFileReadHandler&) = delete;
  RecordFileReadHandler& operator=(const RecordFileReadHandler&) = delete;

  /// Opens `path`, parses the header and takes "<path>.sec_index" when its
  /// count fits in it. 0 for a complete header; -42 when the file ends inside the
  /// header's integer fields (an empty file among them) and -1 for a wrong
  /// magic, both leaving the file open; -4 when a file is already open, the
  /// path cannot be opened or a name or the blob is cut (reader closed).
  adStatus_t open(const std::string& path) override;
  /// Closes the file; always 0. Header, first stamp and index stay.
  adStatus_t close() override;

  /// Reads the next entry: its topic name into `*topic`, stamp and size into
  /// `*data`, the payload into `data->data`, which must hold the largest
  /// entry size the header declares. 0; -1 without an open file; -42 at the
  /// end of the file or inside an entry header; -4 for an unknown topic id, a
  /// cut payload or a payload larger than that entry size.
  adStatus_t ReadEntry(std::string* topic, RawData* data);
  /// As above with the capacity of `data->data` given by the caller.
  adStatus_t ReadEntry(std::string* topic, RawData* data, std::uint64_t capacity);

  /// Reads only the next entry's header: topic name, stamp and payload size
  /// (`data->data` is not touched). The payload must follow with
  /// ReadEntryPayload or SkipEntryPayload before the next header. 0; -1
  /// without an open file; -42 at the end of the file or inside an entry
  /// header; -4 for an unknown topic id or a payload that runs past the end
  /// of the file. So a payload read after it never needs more bytes than the
  /// file holds.
  adStatus_t ReadNextEntryHeader(std::string* topic, RawData* data);
  /// Reads the payload announced by ReadNextEntryHeader into `buffer` of at
  /// least `size` bytes. 0; -4 when no payload of that size is pending or the
  /// read fails.
  adStatus_t ReadEntryPayload(std::uint8_t* buffer, std::uint32_t size);
  /// Passes over the payload announced by ReadNextEntryHeader. 0 or -4.
  adStatus_t SkipEntryPayload();

  /// Byte offset of the entry last read (or attempted), from the file's start.
  std::uint64_t entry_offset() const { return entry_offset_; }
  /// Why the last read or seek failed ("" for none or the plain end of the
  /// file), with the values it met.
  const std::string& last_error() const { return last_error_; }

  /// Moves to the first entry at least `second` seconds after the file's
  /// first entry: by the index when one was loaded and its offset for that
  /// second is where that second starts, else by scanning forward from the
  /// read position (-42 when the recording ends before). 0; -1 without an
  /// open file.
  adStatus_t SeekToSecond(std::uint32_t second);

  /// The stamp of the file's first entry, read in place: the read position
  /// and the index stay as they are. 0; -42 when the file holds no first
  /// entry (a header of a listed topic whose payload is inside the file); -1
  /// without an open file.
  adStatus_t PeekFirstStamp(std::uint64_t* stamp);

  /// Forgets the index (closing its file); always 0. Takes no lock.
  adStatus_t clearSeekTable();

  /// Whether an index is loaded (for tests and tools).
  bool has_seek_table() const { return has_seek_table_; }
  /// Largest entry size of the header's topics (0 without topics).
  std::uint32_t max_entry_size() const { return max_entry_size_; }

 private:
  adStatus_t ReadHeader();
  adStatus_t ReadEntryHeader(std::string* topic, RawData* data);
  /// Under mutex_: the open and argument checks, passing over a payload the
  /// caller left unread, then the next entry header.
  adStatus_t BeginEntry(std::string* topic, RawData* data);
  adStatus_t ReadEntryData(std::uint8_t* buffer, std::uint32_t size, std::uint64_t capacity);
  /// Reads `size` bytes. 0; -42 when the file ends first; -4 on a read error.
  adStatus_t ReadBytes(void* out, std::size_t size);
  template <typename T>
  adStatus_t ReadBinary(T& value);
  /// Bytes of the file buffered at the read position.
  std::size_t Buffered() const {
    return position_ >= block_offset_ && position_ - block_offset_ < block_length_
               ? static_cast<std::size_t>(block_offset_ + block_length_ - position_)
               : 0;
  }
  const std::uint8_t* BufferedData() const { return block_.get() + (position_ - block_offset_); }
  /// Reads the next block at the read position. Bytes read; 0 at the end of
  /// the file; -1 on a read error.
  long FillBlock();
  void LoadSeekTable(const std::string& path);
  void CloseIndex();
  /// The index's offset for `second`. False when the index holds none.
  bool IndexOffset(std::uint32_t second, std::uint64_t* offset);
  /// Whether `offset` is the first entry of `second`, as described at the top.
  bool IndexOffsetStartsSecond(std::uint64_t offset, std::uint64_t file_size, std::uint32_t second,
                               std::string* why);
  /// Whether `offset` holds an entry header of a listed topic whose payload
  /// lies inside the first `file_size` bytes: its stamp, and where the next
  /// entry starts.
  bool EntryAt(std::uint64_t offset, std::uint64_t file_size, std::uint64_t* stamp, std::uint64_t* next);
  /// Reads the 13 bytes of an entry header at `offset` without touching the
  /// read position, through a block of kPeekBlockSize bytes of its own. False
  /// when they are not all there.
  bool PeekEntryHeaderAt(std::uint64_t offset, std::uint8_t* id, std::uint64_t* stamp, std::uint32_t* size);
  adStatus_t SeekTo(std::uint64_t offset);
  adStatus_t Fail(adStatus_t status, std::string reason);
  /// Bytes between the read position and the end of the file.
  std::uint64_t Remaining();
  void CloseFile();

  int fd_ = -1;
  std::mutex mutex_;
  std::uint64_t first_timestamp_ = 0;
  int index_fd_ = -1;             ///< the ".sec_index" file while an index is taken
  std::uint32_t index_count_ = 0;  ///< seconds it lists
  bool has_seek_table_ = false;

  std::uint64_t position_ = 0;   ///< read position, bytes from the start
  std::uint64_t file_size_ = 0;  ///< length at open (refreshed when a check fails)
  adStatus_t sticky_ = AD_STATUS_SUCCESS;  ///< -42 or -4 once a read ended or failed
  std::uint32_t max_entry_size_ = 0;
  std::uint64_t entries_offset_ = 0;   ///< where the first entry starts (after the header)
  std::uint64_t entry_offset_ = 0;     ///< start of the entry last read
  std::uint64_t pending_payload_ = 0;  ///< payload bytes announced and not yet read
  bool payload_pending_ = false;
  std::string last_error_;

  /// The block last read: file bytes [block_offset_, block_offset_ + block_length_).
  std::unique_ptr<std::uint8_t[]> block_;
  std::uint64_t block_offset_ = 0;
  std::size_t block_length_ = 0;
  /// The block PeekEntryHeaderAt read last: file bytes [peek_offset_,
  /// peek_offset_ + peek_length_).
  std::unique_ptr<std::uint8_t[]> peek_block_;
  std::uint64_t peek_offset_ = 0;
  std::size_t peek_length_ = 0;
  /// Topic names by id, from the header; ids not in the table are unknown.
  std::array<std::string, 256> topic_names_;
  std::array<bool, 256> topic_known_ = {};
};

}  // namespace sensor
}  // namespace orvanta
