#include "common/record_file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "groundwork/byte_order.h"
#include "groundwork/file_system.h"
#include "groundwork/log.h"

namespace orvanta {
namespace sensor {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "record files are read in the host's little-endian order");

namespace {

constexpr const char* kTag = "RECORD_FILE_READER";
constexpr std::uint64_t kNsPerSec = 1000000000ULL;

std::uint64_t FileSize(int fd) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

/// pread(2) of up to `size` bytes at `offset`, again after an interruption.
/// Bytes read, 0 at the end of the file, -1 on an error (also for an offset
/// that off_t cannot hold).
long ReadAt(int fd, void* out, std::size_t size, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return -1;
  ssize_t n;
  do {
    n = ::pread(fd, out, size, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

/// Reads all `size` bytes at `offset` (short reads continued). False when
/// the file ends first or a read fails.
bool ReadAllAt(int fd, std::uint8_t* out, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const long n = ReadAt(fd, out, size, offset);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

RecordFileReadHandler::RecordFileReadHandler(const std::string& path) { open(path); }

RecordFileReadHandler::~RecordFileReadHandler() {
  if (opened_) close();
  CloseFile();
  CloseIndex();
}

void RecordFileReadHandler::CloseFile() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  block_length_ = 0;
  peek_length_ = 0;
}

std::uint64_t RecordFileReadHandler::Remaining() {
  if (position_ >= file_size_) file_size_ = FileSize(fd_);  // a file may grow while it is read
  return position_ < file_size_ ? file_size_ - position_ : 0;
}

long RecordFileReadHandler::FillBlock() {
  if (!block_) block_.reset(new std::uint8_t[kReadBlockSize]);
  block_offset_ = position_;
  block_length_ = 0;
  const long n = ReadAt(fd_, block_.get(), kReadBlockSize, position_);
  if (n > 0) block_length_ = static_cast<std::size_t>(n);
  return n;
}

adStatus_t RecordFileReadHandler::ReadBytes(void* out, std::size_t size) {
  auto* to = static_cast<std::uint8_t*>(out);
  while (sticky_ == AD_STATUS_SUCCESS && size > 0) {
    std::size_t available = Buffered();
    if (available == 0) {
      // A large read goes straight to its destination; a small one through
      // the block.
      const long n = size >= kReadBlockSize ? ReadAt(fd_, to, size, position_) : FillBlock();
      if (n <= 0) {
        sticky_ = n == 0 ? AD_STATUS_REACH_END_OF_FILE : AD_STATUS_INTERNAL_ERROR;
        break;
      }
      if (size >= kReadBlockSize) {
        to += n;
        size -= static_cast<std::size_t>(n);
        position_ += static_cast<std::uint64_t>(n);
        continue;
      }
      available = Buffered();
    }
    const std::size_t take = std::min(available, size);
    std::memcpy(to, BufferedData(), take);
    to += take;
    size -= take;
    position_ += take;
  }
  if (sticky_ == AD_STATUS_REACH_END_OF_FILE) {
    ORV_INFO(kTag) << "end of file reached";
    return AD_STATUS_REACH_END_OF_FILE;
  }
  if (sticky_ != AD_STATUS_SUCCESS) {
    ORV_ERROR(kTag) << "Failed to read";
    return AD_STATUS_INTERNAL_ERROR;
  }
  return AD_STATUS_SUCCESS;
}

template <typename T>
adStatus_t RecordFileReadHandler::ReadBinary(T& value) {
  std::uint8_t bytes[sizeof(T)];
  const adStatus_t status = ReadBytes(bytes, sizeof(T));
  if (status == AD_STATUS_SUCCESS) std::memcpy(&value, bytes, sizeof(T));
  return status;
}

template adStatus_t RecordFileReadHandler::ReadBinary<std::int32_t>(std::int32_t&);
template adStatus_t RecordFileReadHandler::ReadBinary<std::uint8_t>(std::uint8_t&);
template adStatus_t RecordFileReadHandler::ReadBinary<std::uint32_t>(std::uint32_t&);
template adStatus_t RecordFileReadHandler::ReadBinary<std::uint64_t>(std::uint64_t&);

adStatus_t RecordFileReadHandler::open(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (opened_) {
    ORV_ERROR(kTag) << "File already opened";
    ORV_LOG_STATUS(AD_STATUS_INTERNAL_ERROR);
    return AD_STATUS_INTERNAL_ERROR;
  }
  CloseFile();
  // Only a regular file: a pipe would hold the open (and a replay's stop
  // request) until a writer came, and a device or a directory is no record.
  std::string error;
  fd_ = common::utils::FileSystem::OpenRegularFile(path, &error);
  if (fd_ < 0) {
    ORV_ERROR(kTag) << "Failed to open file: " << path << " (" << error << ")";
    ORV_LOG_STATUS(AD_STATUS_INTERNAL_ERROR);
    return AD_STATUS_INTERNAL_ERROR;
  }
  position_ = 0;
  block_length_ = 0;
  sticky_ = AD_STATUS_SUCCESS;
  // A payload announced in an earlier file is not this file's.
  payload_pending_ = false;
  pending_payload_ = 0;
  file_size_ = FileSize(fd_);

  const adStatus_t status = ReadHeader();
  if (status == AD_STATUS_INTERNAL_ERROR) {
    CloseFile();
    ORV_ERROR(kTag) << "Failed to parse header for file " << path;
    return AD_STATUS_INTERNAL_ERROR;
  }
  if (status == AD_STATUS_REACH_END_OF_FILE) {
    ORV_INFO(kTag) << "Failed to open record file due to" << " reach end of file: " << path;
  }
  opened_ = true;
  LoadSeekTable(path);
  return status;
}

void RecordFileReadHandler::LoadSeekTable(const std::string& path) {
  const std::string index_path = path + kSecIndexSuffix;
  std::string error;
  const int index = common::utils::FileSystem::OpenRegularFile(index_path, &error);
  if (index < 0) {
    // No index is the usual case; anything else in its place is said.
    if (common::utils::FileSystem::FileStatus(index_path) != common::utils::FileSystem::kMissing) {
      ORV_WARN(kTag) << "index not used: " << error << "; seeks scan the recording";
    }
    return;
  }
  const std::uint64_t size = FileSize(index);
  std::int32_t count = 0;
  std::uint8_t count_bytes[kSecIndexCountSize];
  if (ReadAllAt(index, count_bytes, sizeof(count_bytes), 0)) std::memcpy(&count, count_bytes, sizeof(count));
  // A count that the index file cannot hold marks a short index: it is not
  // used. Nothing more is read here: a seek reads the offsets it needs, so a
  // sparse index claiming 2^31 seconds costs neither memory nor time.
  if (count <= 0 || size < kSecIndexCountSize ||
      static_cast<std::uint64_t>(count) > (size - kSecIndexCountSize) / kSecIndexOffsetSize) {
    ::close(index);
    return;
  }
  CloseIndex();
  index_fd_ = index;
  index_count_ = static_cast<std::uint32_t>(count);
  has_seek_table_ = true;
}

void RecordFileReadHandler::CloseIndex() {
  if (index_fd_ >= 0) {
    ::close(index_fd_);
    index_fd_ = -1;
  }
  index_count_ = 0;
  has_seek_table_ = false;
}

bool RecordFileReadHandler::IndexOffset(std::uint32_t second, std::uint64_t* offset) {
  if (index_fd_ < 0 || second >= index_count_) return false;
  std::uint8_t bytes[kSecIndexOffsetSize];
  if (!ReadAllAt(index_fd_, bytes, sizeof(bytes),
                 kSecIndexCountSize + static_cast<std::uint64_t>(second) * kSecIndexOffsetSize)) {
    return false;
  }
  *offset = bytes::LoadLe64(bytes);
  return true;
}

adStatus_t RecordFileReadHandler::PeekFirstStamp(std::uint64_t* stamp) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!opened_ || fd_ < 0) return AD_STATUS_INVALID_ARGUMENTS;
  std::uint8_t id = 0;
  std::uint32_t size = 0;
  const std::uint64_t file_size = std::max(file_size_, FileSize(fd_));
  if (file_size < entries_offset_ || file_size - entries_offset_ < kRecordEntryHeaderSize ||
      !PeekEntryHeaderAt(entries_offset_, &id, stamp, &size) || !topic_known_[id] ||
      size > file_size - entries_offset_ - kRecordEntryHeaderSize) {
    return AD_STATUS_REACH_END_OF_FILE;
  }
  return AD_STATUS_SUCCESS;
}

adStatus_t RecordFileReadHandler::ReadHeader() {
  std::uint8_t magic = 0;
  adStatus_t status = ReadBinary(magic);
  if (status == AD_STATUS_REACH_END_OF_FILE) {
    ORV_WARN(kTag) << "Read header from binary failed due to: reach end of file";
    return status;
  }
  if (status != AD_STATUS_SUCCESS) {
    ORV_LOG_STATUS(status);
    return status;
  }
  if (magic != RecordFileHeader::RECORD_MAGIC_NUM) {
    ORV_ERROR(kTag) << "header error";
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  std::uint8_t count = 0;
  if ((status = ReadBinary(count)) != AD_STATUS_SUCCESS) {
    ORV_LOG_STATUS(status);
    return status;
  }
  header_.id_to_topic.clear();
  header_.id_to_entry_size.clear();
  header_.topic_to_id.clear();
  header_.header_blob.clear();
  max_entry_size_ = 0;
  topic_known_.fill(false);
  for (unsigned i = 0; i < count; ++i) {
    std::uint8_t id = 0;
    std::uint32_t entry_size = 0;
    std::uint8_t name_length = 0;
    if ((status = ReadBinary(id)) != AD_STATUS_SUCCESS ||
        (status = ReadBinary(entry_size)) != AD_STATUS_SUCCESS ||
        (status = ReadBinary(name_length)) != AD_STATUS_SUCCESS) {
      ORV_LOG_STATUS(status);
      return status;
    }
    char name[kRecordMaxTopicNameLength];
    if (name_length > Remaining() || ReadBytes(name, name_length) != AD_STATUS_SUCCESS) {
      ORV_ERROR(kTag) << "Failed to read header";
      return AD_STATUS_INTERNAL_ERROR;
    }
    const std::string topic(name, ::strnlen(name, name_length));
    header_.id_to_topic[id] = topic;
    header_.topic_to_id[topic] = id;
    header_.id_to_entry_size[id] = entry_size;
    topic_names_[id] = topic;
    topic_known_[id] = true;
  }
  for (const auto& entry : header_.id_to_entry_size) {
    if (entry.second > max_entry_size_) max_entry_size_ = entry.second;
  }
  std::uint32_t blob_length = 0;
  if ((status = ReadBinary(blob_length)) != AD_STATUS_SUCCESS) {
    ORV_LOG_STATUS(status);
    return status;
  }
  // Checked against the file before anything is allocated for it.
  if (blob_length > Remaining()) {
    ORV_ERROR(kTag) << "Failed to read header";
    return AD_STATUS_INTERNAL_ERROR;
  }
  header_.header_blob.resize(blob_length);
  if (blob_length > 0 && ReadBytes(header_.header_blob.data(), blob_length) != AD_STATUS_SUCCESS) {
    ORV_ERROR(kTag) << "Failed to read header";
    return AD_STATUS_INTERNAL_ERROR;
  }
  entries_offset_ = position_;
  entry_offset_ = position_;
  return AD_STATUS_SUCCESS;
}

adStatus_t RecordFileReadHandler::Fail(adStatus_t status, std::string reason) {
  ORV_ERROR(kTag) << reason;
  last_error_ = std::move(reason);
  return status;
}

adStatus_t RecordFileReadHandler::ReadEntryHeader(std::string* topic, RawData* data) {
  entry_offset_ = position_;
  if (sticky_ == AD_STATUS_SUCCESS && Buffered() >= kRecordEntryHeaderSize) {
    // The whole header is buffered: parsed in place.
    const std::uint8_t* header = BufferedData();
    const std::uint8_t id = header[0];
    if (!topic_known_[id]) {
      ++position_;  // the rest of that entry stays unread
      return Fail(AD_STATUS_INTERNAL_ERROR, "invalid topic id: " + std::to_string(static_cast<unsigned>(id)));
    }
    *topic = topic_names_[id];
    data->timestamp = bytes::LoadLe64(header + kRecordEntryStampOffset);
    data->size = bytes::LoadLe32(header + kRecordEntrySizeOffset);
    position_ += kRecordEntryHeaderSize;
    if (first_timestamp_ == 0) first_timestamp_ = data->timestamp;
    return AD_STATUS_SUCCESS;
  }
  std::uint8_t id = 0;
  adStatus_t status = ReadBinary(id);
  if (status != AD_STATUS_SUCCESS) {
    if (status != AD_STATUS_REACH_END_OF_FILE) last_error_ = "read error in an entry header";
    ORV_LOG_STATUS(status);
    return status;
  }
  if (!topic_known_[id]) {
    return Fail(AD_STATUS_INTERNAL_ERROR, "invalid topic id: " + std::to_string(static_cast<unsigned>(id)));
  }
  *topic = topic_names_[id];
  if ((status = ReadBinary(data->timestamp)) != AD_STATUS_SUCCESS ||
      (status = ReadBinary(data->size)) != AD_STATUS_SUCCESS) {
    ORV_LOG_STATUS(status);
    return status;
  }
  if (first_timestamp_ == 0) first_timestamp_ = data->timestamp;
  return AD_STATUS_SUCCESS;
}

adStatus_t RecordFileReadHandler::ReadEntryData(std::uint8_t* buffer, std::uint32_t size, std::uint64_t capacity) {
  payload_pending_ = false;
  if (size > capacity || (buffer == nullptr && size > 0)) {
    // Nothing is copied; the reader stays failed, as after a cut payload.
    sticky_ = AD_STATUS_INTERNAL_ERROR;
    return Fail(AD_STATUS_INTERNAL_ERROR, "Failed to read entry data: payload of " + std::to_string(size) +
                                              " bytes, buffer of " + std::to_string(capacity));
  }
  const std::uint64_t remaining = Remaining();
  if (size > remaining) {
    sticky_ = AD_STATUS_REACH_END_OF_FILE;
    return Fail(AD_STATUS_INTERNAL_ERROR, "Failed to read entry data: payload of " + std::to_string(size) +
                                              " bytes runs past the end of the file (" + std::to_string(remaining) +
                                              " bytes left)");
  }
  if (size > 0 && sticky_ == AD_STATUS_SUCCESS && Buffered() >= size) {
    std::memcpy(buffer, BufferedData(), size);
    position_ += size;
    return AD_STATUS_SUCCESS;
  }
  if (size > 0 && ReadBytes(buffer, size) != AD_STATUS_SUCCESS) {
    return Fail(AD_STATUS_INTERNAL_ERROR, "Failed to read entry data");
  }
  return AD_STATUS_SUCCESS;
}

adStatus_t RecordFileReadHandler::ReadEntry(std::string* topic, RawData* data) {
  return ReadEntry(topic, data, max_entry_size_);
}

adStatus_t RecordFileReadHandler::BeginEntry(std::string* topic, RawData* data) {
  if (!opened_) {
    ORV_ERROR(kTag) << "File not opened";
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  if (topic == nullptr || data == nullptr) {
    ORV_LOG_STATUS(AD_STATUS_NULL_POINTER);
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  if (payload_pending_) {
    // The caller left the last payload unread: pass over it.
    position_ += pending_payload_;
    payload_pending_ = false;
    if (SeekTo(position_) != AD_STATUS_SUCCESS) return AD_STATUS_INTERNAL_ERROR;
  }
  adStatus_t status = ReadEntryHeader(topic, data);
  if (status != AD_STATUS_SUCCESS) {
    ORV_LOG_STATUS(status);
    return status;
  }
  return AD_STATUS_SUCCESS;
}

adStatus_t RecordFileReadHandler::ReadNextEntryHeader(std::string* topic, RawData* data) {
  std::lock_guard<std::mutex> lock(mutex_);
  adStatus_t status = BeginEntry(topic, data);
  if (status != AD_STATUS_SUCCESS) return status;
  const std::uint64_t remaining = Remaining();
  if (data->size > remaining) {
    sticky_ = AD_STATUS_REACH_END_OF_FILE;
    return Fail(AD_STATUS_INTERNAL_ERROR, "entry payload of " + std::to_string(data->size) +
                                              " bytes runs past the end of the file (" + std::to_string(remaining) +
                                              " bytes left)");
  }
  pending_payload_ = data->size;
  payload_pending_ = true;
  return AD_STATUS_SUCCESS;
}

adStatus_t RecordFileReadHandler::ReadEntryPayload(std::uint8_t* buffer, std::uint32_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!opened_ || !payload_pending_ || size != pending_payload_) {
    ORV_ERROR(kTag) << "no entry payload of " << size << " bytes is pending";
    return AD_STATUS_INTERNAL_ERROR;
  }
  const adStatus_t status = ReadEntryData(buffer, size, size);
  if (status != AD_STATUS_SUCCESS) ORV_LOG_STATUS(status);
  return status;
}

adStatus_t RecordFileReadHandler::SkipEntryPayload() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!opened_ || !payload_pending_) {
    ORV_ERROR(kTag) << "no entry payload is pending";
    return AD_STATUS_INTERNAL_ERROR;
  }
  payload_pending_ = false;
  position_ += pending_payload_;
  return SeekTo(position_);
}

adStatus_t RecordFileReadHandler::SeekTo(std::uint64_t offset) {
  // The next read starts at `offset`, from the block when it holds it.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    sticky_ = AD_STATUS_INTERNAL_ERROR;
    return Fail(AD_STATUS_INTERNAL_ERROR, "cannot move to byte " + std::to_string(offset));
  }
  position_ = offset;
  return AD_STATUS_SUCCESS;
}

bool RecordFileReadHandler::PeekEntryHeaderAt(std::uint64_t offset, std::uint8_t* id, std::uint64_t* stamp,
                                              std::uint32_t* size) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
  // Entries lie side by side: a walk over small entries takes its headers
  // from one block read instead of one read each.
  if (offset < peek_offset_ || offset - peek_offset_ > peek_length_ ||
      peek_length_ - (offset - peek_offset_) < kRecordEntryHeaderSize) {
    if (!peek_block_) peek_block_.reset(new std::uint8_t[kPeekBlockSize]);
    peek_offset_ = offset;
    peek_length_ = 0;
    const long n = ReadAt(fd_, peek_block_.get(), kPeekBlockSize, offset);
    if (n > 0) peek_length_ = static_cast<std::size_t>(n);
    if (peek_length_ < kRecordEntryHeaderSize) {
      // A short read is not yet the end of the file.
      if (!ReadAllAt(fd_, peek_block_.get(), kRecordEntryHeaderSize, offset)) {
        peek_length_ = 0;
        return false;
      }
      peek_length_ = kRecordEntryHeaderSize;
    }
  }
  const std::uint8_t* header = peek_block_.get() + (offset - peek_offset_);
  *id = header[0];
  *stamp = bytes::LoadLe64(header + kRecordEntryStampOffset);
  *size = bytes::LoadLe32(header + kRecordEntrySizeOffset);
  return true;
}

bool RecordFileReadHandler::EntryAt(std::uint64_t offset, std::uint64_t file_size, std::uint64_t* stamp,
                                    std::uint64_t* next) {
  std::uint8_t id = 0;
  std::uint32_t size = 0;
  if (offset < entries_offset_ || offset > file_size || file_size - offset < kRecordEntryHeaderSize) return false;
  if (!PeekEntryHeaderAt(offset, &id, stamp, &size) || !topic_known_[id] ||
      size > file_size - offset - kRecordEntryHeaderSize) {
    return false;
  }
  *next = offset + kRecordEntryHeaderSize + size;
  return true;
}

bool RecordFileReadHandler::IndexOffsetStartsSecond(std::uint64_t offset, std::uint64_t file_size,
                                                    std::uint32_t second, std::string* why) {
  *why = "is not where that second of this recording starts";
  std::uint64_t first = first_timestamp_;
  std::uint8_t first_id = 0;
  std::uint32_t first_size = 0;
  if (first == 0 && !PeekEntryHeaderAt(entries_offset_, &first_id, &first, &first_size)) return false;
  std::uint64_t stamp = 0;
  std::uint64_t next = 0;
  if (!EntryAt(offset, file_size, &stamp, &next)) return false;
  // An entry of another second (an index of another recording, or written
  // before entries were added or removed) is as stale as an offset inside an
  // entry. A second without entries also scans: it finds the next one.
  if (stamp < first || (stamp - first) / kNsPerSec != second) return false;
  // The entry must be followed by another one (or the end of the file): a
  // header read from inside a payload rarely lines up with a second one. A
  // cut last header reads as the end.
  std::uint64_t next_stamp = 0;
  std::uint64_t after = 0;
  if (file_size - next >= kRecordEntryHeaderSize && !EntryAt(next, file_size, &next_stamp, &after)) return false;
  // And it must be the first entry of its second, or the replay would start
  // past the second's earlier entries: the entry before it belongs to an
  // earlier second. Entries have no back links, so the entries from the
  // nearest earlier offset of the index up to this one are walked (one
  // second's worth in a true index), and none of them may be of this second
  // or later (a scan from there would stop at it). Both the look back and
  // the walk are bounded: an index that claims many seconds without entries
  // before this one (a lie, or a long pause) would otherwise cost a walk
  // over much of the recording, for which a scan is the cheaper way.
  if (offset == entries_offset_) return true;  // the first entry of the recording
  std::uint64_t from = offset;
  std::uint32_t looked = 0;
  for (std::uint32_t k = second; k-- > 0 && from == offset;) {
    if (++looked > kMaxIndexLookback) {
      *why = "shares its offset with more than " + std::to_string(kMaxIndexLookback) + " seconds before it";
      return false;
    }
    // Seconds without entries share their offset with the next second.
    if (!IndexOffset(k, &from) || from > offset) return false;  // offsets going back are not this recording's
  }
  if (from == offset) return false;
  const std::uint64_t target = static_cast<std::uint64_t>(second) * kNsPerSec;
  std::uint32_t walked_entries = 0;
  while (from < offset) {
    if (++walked_entries > kMaxIndexWalk) {
      *why = "lies more than " + std::to_string(kMaxIndexWalk) + " entries after the index's offset for an earlier second";
      return false;
    }
    if (common::utils::ProcessStopRequested()) {
      *why = "was not checked: a stop was requested";
      return false;
    }
    std::uint64_t walked = 0;
    // Unsigned, as in the scan: an entry stamped before the first one counts
    // as late.
    if (!EntryAt(from, file_size, &walked, &from) || walked - first >= target) return false;
  }
  return from == offset;
}

adStatus_t RecordFileReadHandler::ReadEntry(std::string* topic, RawData* data, std::uint64_t capacity) {
  std::lock_guard<std::mutex> lock(mutex_);
  adStatus_t status = BeginEntry(topic, data);
  if (status != AD_STATUS_SUCCESS) return status;
  status = ReadEntryData(data->data, data->size, capacity);
  if (status != AD_STATUS_SUCCESS) {
    ORV_LOG_STATUS(status);
    return status;
  }
  return AD_STATUS_SUCCESS;
}

adStatus_t RecordFileReadHandler::SeekToSecond(std::uint32_t second) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!opened_) {
    ORV_ERROR(kTag) << "File not opened";
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  const std::uint64_t target = static_cast<std::uint64_t>(second) * kNsPerSec;
  if (payload_pending_) {
    position_ += pending_payload_;
    payload_pending_ = false;
    if (SeekTo(position_) != AD_STATUS_SUCCESS) return AD_STATUS_INTERNAL_ERROR;
  }
  if (has_seek_table_ && second >= index_count_) {
    // An index shorter than the recording (written before the recording
    // grew, or cut) says nothing about this second: only a scan knows.
    ORV_WARN(kTag) << "the index lists " << index_count_ << " seconds, not second " << second << "; scanning instead";
  } else if (has_seek_table_) {
    // An offset at or past the end of the file is as stale as one inside an
    // entry: the recording may hold the second, so the seek scans.
    const std::uint64_t file_size = std::max(file_size_, FileSize(fd_));
    std::uint64_t offset = 0;
    if (!IndexOffset(second, &offset)) {
      ORV_WARN(kTag) << "the index ends before its offset for second " << second << "; scanning instead";
    } else if (std::string why; !IndexOffsetStartsSecond(offset, file_size, second, &why)) {
      ORV_WARN(kTag) << "index offset " << offset << " for second " << second << " " << why << "; scanning instead";
    } else {
      ORV_INFO(kTag) << "Using time index for fast seek!";
      if (SeekTo(offset) != AD_STATUS_SUCCESS) {
        ORV_LOG_STATUS(AD_STATUS_INTERNAL_ERROR);
        return AD_STATUS_INTERNAL_ERROR;
      }
      return AD_STATUS_SUCCESS;
    }
  }
  std::string topic;
  RawData scratch;
  while (true) {
    // A stop asked for while a long recording is scanned ends the seek; the
    // reader is of no further use then.
    if (common::utils::ProcessStopRequested()) {
      sticky_ = AD_STATUS_INTERNAL_ERROR;
      return Fail(AD_STATUS_INTERNAL_ERROR, "the seek to second " + std::to_string(second) + " stopped at byte " +
                                                std::to_string(position_) + ": a stop was requested");
    }
    const adStatus_t status = ReadEntryHeader(&topic, &scratch);
    if (status != AD_STATUS_SUCCESS) {
      ORV_LOG_STATUS(status);
      return status;
    }
    // Unsigned on purpose: an entry stamped before the first one stops here.
    if (scratch.timestamp - first_timestamp_ >= target) {
      position_ -= kRecordEntryHeaderSize;
      return AD_STATUS_SUCCESS;
    }
    if (scratch.size > Remaining()) {
      // The recording ends inside this payload, before the second sought.
      sticky_ = AD_STATUS_REACH_END_OF_FILE;
      ORV_LOG_STATUS(AD_STATUS_REACH_END_OF_FILE);
      return AD_STATUS_REACH_END_OF_FILE;
    }
    position_ += scratch.size;
  }
}

adStatus_t RecordFileReadHandler::clearSeekTable() {
  CloseIndex();
  return AD_STATUS_SUCCESS;
}

adStatus_t RecordFileReadHandler::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (opened_) {
    CloseFile();
    opened_ = false;
  }
  return AD_STATUS_SUCCESS;
}

}  // namespace sensor
}  // namespace orvanta
