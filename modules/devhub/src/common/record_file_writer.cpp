/*
 * Writes a binary record file: one header that lists the topics, followed by entries made of a
 * small fixed header and a payload. A handler is opened, given its topics, and then fed entries;
 * the first AppendEntry call that gets past its argument checks also writes the header, after
 * which AddTopic refuses more topics. BuildHeader and WritePieces run under the mutex their caller
 * already holds, and share the offset up to which the file is known to be whole. Since open
 * truncates its target, KeepEarlierRecording has to run before it if an existing recording is to
 * survive.
 */
#include "common/record_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "groundwork/log.h"

namespace orvanta {
namespace sensor {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "record files are written in the host's little-endian order");

namespace {

constexpr const char* kTag = "RECORD_FILE";
/// Payloads up to this size are copied behind their entry header and written
/// in one piece; larger ones are written gathered, straight from the caller.
constexpr std::uint32_t kStagedPayloadLimit = 64 * 1024;

// Copies the value's bytes as they lie in memory, so the little-endian check above is what makes
// the file order right: 0x01020304 is stored as 04 03 02 01. Using memcpy also permits unaligned
// targets, such as a field inside an entry header.
template <typename T>
void PutLE(std::uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof(T));
}

template <typename T>
void AppendLE(std::vector<std::uint8_t>* out, T value) {
  std::uint8_t bytes[sizeof(T)];
  PutLE(bytes, value);
  out->insert(out->end(), bytes, bytes + sizeof(T));
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink still counts as a taken name.
  return ::lstat(path.c_str(), &st) == 0;
}

/// Renames `from` to `to` unless `to` exists. 0 on success, else the errno.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These two errors mean that the flag or the system call is unsupported; other errors, EEXIST
  // included, are final and go back to the caller.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE: test, then rename.
  if (Exists(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

/// `dir/stem.ext` -> `dir/stem.<n>.ext`; without an extension `path.<n>`.
std::string NumberedName(const std::string& path, unsigned n) {
  const std::size_t slash = path.rfind('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = path.rfind('.');
  const std::string number = std::to_string(n);
  // A dot counts as an extension only past the first character of the file name. With n = 1,
  // "a/b.rec" gives "a/b.1.rec", while "run.d/log" gives "run.d/log.1" and ".hidden" gives
  // ".hidden.1".
  if (dot == std::string::npos || dot <= base) return path + "." + number;
  return path.substr(0, dot) + "." + number + path.substr(dot);
}

}  // namespace

// The status of open is dropped here; after a failed open, AddTopic and AppendEntry return
// AD_STATUS_INVALID_ARGUMENTS.
RecordFileWriteHandler::RecordFileWriteHandler(const std::string& path) { open(path); }

// A close failure is merely logged on this path, so a caller that must know about delayed write
// errors has to call close itself.
RecordFileWriteHandler::~RecordFileWriteHandler() {
  if (opened_) close();
}

adStatus_t RecordFileWriteHandler::open(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (opened_) {
    ORV_ERROR(kTag) << "file already opened";
    return AD_STATUS_INTERNAL_ERROR;
  }
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  path_ = path;
  // The per-file state is reset even if the open failed. An offset of 0 matches the freshly
  // truncated file, and clearing the failure flag lets a handler be reused after a write error.
  header_written_ = false;
  failed_ = false;
  write_errno_ = 0;
  good_end_ = 0;
  header_.id_to_topic.clear();
  header_.id_to_entry_size.clear();
  header_.topic_to_id.clear();
  if (fd_ < 0) {
    ORV_ERROR(kTag) << "Failed to open file " << path;
    return AD_STATUS_INTERNAL_ERROR;
  }
  opened_ = true;
  return AD_STATUS_SUCCESS;
}

adStatus_t RecordFileWriteHandler::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!opened_) {
    ORV_ERROR(kTag) << "file not opened";
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  // Linux releases the descriptor even when close fails, so the handler is
  // closed either way; a failure (a delayed write error) still reaches the
  // caller, since entries written before it may not be on disk.
  const int result = ::close(fd_);
  // Saved at once, because later calls, logging among them, may change errno.
  const int error = errno;
  fd_ = -1;
  opened_ = false;
  if (result != 0) {
    ORV_ERROR(kTag) << "closing the record file failed: " << std::strerror(error);
    return AD_STATUS_INTERNAL_ERROR;
  }
  return AD_STATUS_SUCCESS;
}

adStatus_t RecordFileWriteHandler::AddTopic(const std::string& name, std::uint32_t entry_size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!opened_) {
    ORV_ERROR(kTag) << "File not opened or not in write mode";
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  if (header_written_) {
    ORV_ERROR(kTag) << "Header already written";
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  // The name length, the ids and the topic count are single bytes.
  if (name.size() > kRecordMaxTopicNameLength) {
    ORV_ERROR(kTag) << "topic name longer than " << kRecordMaxTopicNameLength << " bytes: " << name.size();
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  if (header_.id_to_topic.size() >= kRecordMaxTopics) {
    ORV_ERROR(kTag) << "a record file holds at most " << kRecordMaxTopics << " topics";
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  // Ids start at 1 and follow the order of the calls: with three topics registered, the next one
  // gets 4.
  const auto id = static_cast<std::uint8_t>(header_.id_to_topic.size() + 1);
  header_.id_to_topic[id] = name;
  header_.topic_to_id[name] = id;
  header_.id_to_entry_size[id] = entry_size;
  return AD_STATUS_SUCCESS;
}

// Layout: magic byte, topic count, then per topic its id, a 4-byte entry size, a name length byte
// and the name, and finally a 4-byte blob length and the blob. One topic named "imu" with an empty
// blob takes 2 + 9 + 4 = 15 bytes.
void RecordFileWriteHandler::BuildHeader() {
  header_bytes_.clear();
  header_bytes_.push_back(RecordFileHeader::RECORD_MAGIC_NUM);
  header_bytes_.push_back(static_cast<std::uint8_t>(header_.id_to_topic.size()));
  for (const auto& topic : header_.id_to_topic) {
    header_bytes_.push_back(topic.first);
    AppendLE<std::uint32_t>(&header_bytes_, header_.id_to_entry_size[topic.first]);
    header_bytes_.push_back(static_cast<std::uint8_t>(topic.second.size()));
    header_bytes_.insert(header_bytes_.end(), topic.second.begin(), topic.second.end());
  }
  AppendLE<std::uint32_t>(&header_bytes_, static_cast<std::uint32_t>(header_.header_blob.size()));
  header_bytes_.insert(header_bytes_.end(), header_.header_blob.begin(), header_.header_blob.end());
}

// Gives the errno of the write that failed since the last open, or 0. It stays readable after
// close.
int RecordFileWriteHandler::write_error() {
  std::lock_guard<std::mutex> lock(mutex_);
  return write_errno_;
}

// Writes all pieces or reports failure, and modifies the caller's array as it advances. The mutex
// must be held.
adStatus_t RecordFileWriteHandler::WritePieces(iovec* pieces, int count, const char* what) {
  // A failure is final until the next open. Cutting the file does not move the descriptor's
  // offset, so a further write could leave a gap behind the last whole entry.
  if (failed_) return AD_STATUS_INTERNAL_ERROR;
  // Summed beforehand, since the loop below shrinks the lengths.
  std::uint64_t total = 0;
  for (int i = 0; i < count; ++i) total += pieces[i].iov_len;
  while (count > 0) {
    const ssize_t n = ::writev(fd_, pieces, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before ftruncate and logging can overwrite errno.
      write_errno_ = errno;
      failed_ = true;
      // A short write before the failure left part of an entry: cut it, so
      // that a reader meets whole entries to the end of the file.
      const bool cut = ::ftruncate(fd_, static_cast<off_t>(good_end_)) == 0;
      ORV_ERROR(kTag) << what << " into " << path_ << ": " << std::strerror(write_errno_) << "; "
                      << (cut ? "the file ends at its last whole entry (" + std::to_string(good_end_) + " bytes)"
                              : "the file could not be cut back to its last whole entry");
      return AD_STATUS_INTERNAL_ERROR;
    }
    std::size_t done = static_cast<std::size_t>(n);
    // Skips the pieces that are fully written, then trims the one reached midway. With pieces of
    // 13 and 100000 bytes and a result of 4109, the first is dropped and the second resumes 4096
    // bytes in, with 95904 left.
    while (count > 0 && done >= pieces->iov_len) {
      done -= pieces->iov_len;
      ++pieces;
      --count;
    }
    if (count > 0) {
      pieces->iov_base = static_cast<std::uint8_t*>(pieces->iov_base) + done;
      pieces->iov_len -= done;
    }
  }
  // Advances once the whole group is out, so a failed first write, header included, is cut back to
  // 0.
  good_end_ += total;
  return AD_STATUS_SUCCESS;
}

adStatus_t RecordFileWriteHandler::AppendEntry(const std::string& topic, const RawData* data) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!opened_) {
    ORV_ERROR(kTag) << "File not opened or not in write mode";
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  // A null payload is accepted when its size is 0; such an entry consists of its header alone.
  if (data == nullptr || (data->data == nullptr && data->size > 0)) {
    ORV_LOG_STATUS(AD_STATUS_NULL_POINTER);
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  // Room for the largest case: file header, entry header and payload.
  iovec pieces[3];
  int count = 0;
  const bool with_header = !header_written_;
  if (with_header) {
    BuildHeader();
    pieces[count++] = {header_bytes_.data(), header_bytes_.size()};
  }
  const auto found = header_.topic_to_id.find(topic);
  if (found == header_.topic_to_id.end()) {
    // The header goes out all the same, as it would with the entry.
    if (with_header) {
      const adStatus_t status = WritePieces(pieces, count, "Failed to write header");
      if (status != AD_STATUS_SUCCESS) return status;
      header_written_ = true;
    }
    ORV_ERROR(kTag) << "topic " << topic << " not found";
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  std::uint8_t entry_header[kRecordEntryHeaderSize];
  entry_header[0] = found->second;
  PutLE<std::uint64_t>(entry_header + kRecordEntryStampOffset, data->timestamp);
  PutLE<std::uint32_t>(entry_header + kRecordEntrySizeOffset, data->size);
  // A payload of 65536 bytes is still staged, one of 65537 is not. The first entry is always
  // gathered, so that it goes out in the same call as the file header.
  if (!with_header && data->size <= kStagedPayloadLimit) {
    // Packets go out as one contiguous write: cheaper for the kernel than a
    // gathered write of the 13-byte header and the payload.
    const std::size_t total = sizeof(entry_header) + data->size;
    // The buffer grows but does not shrink here, hence the write below uses total and not the
    // buffer's size.
    if (staging_.size() < total) staging_.resize(total);
    std::memcpy(staging_.data(), entry_header, sizeof(entry_header));
    if (data->size > 0) std::memcpy(staging_.data() + sizeof(entry_header), data->data, data->size);
    pieces[count++] = {staging_.data(), total};
  } else {
    pieces[count++] = {entry_header, sizeof(entry_header)};
    if (data->size > 0) pieces[count++] = {data->data, data->size};
  }
  const adStatus_t status =
      WritePieces(pieces, count, with_header ? "Failed to write header" : "Failed to write entry");
  if (status != AD_STATUS_SUCCESS) return status;
  // Set after success only; from here on the topic table is fixed.
  header_written_ = true;
  return AD_STATUS_SUCCESS;
}

// Moves a non-empty regular file at path to the first free numbered name. If there is nothing to
// keep, it succeeds and leaves kept_as empty.
adStatus_t KeepEarlierRecording(const std::string& path, std::string* kept_as) {
  if (kept_as != nullptr) kept_as->clear();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return AD_STATUS_SUCCESS;
  constexpr unsigned kMaxNumber = 100000;
  for (unsigned n = 1; n <= kMaxNumber; ++n) {
    const std::string candidate = NumberedName(path, n);
    // The index name must be free too, so that recording and index can share one number.
    if (Exists(candidate) || Exists(candidate + kSecIndexSuffix)) continue;
    const int error = RenameNoReplace(path, candidate);
    // The name was taken after the check above, so the next number is tried.
    if (error == EEXIST) continue;
    if (error != 0) {
      ORV_ERROR(kTag) << "Failed to keep the earlier recording " << path << " as " << candidate << ": "
                      << std::strerror(error);
      return AD_STATUS_INTERNAL_ERROR;
    }
    // An index belongs to the recording it was made for.
    const std::string index = path + kSecIndexSuffix;
    if (Exists(index)) {
      const int index_error = RenameNoReplace(index, candidate + kSecIndexSuffix);
      // The recording has already moved by now, so a stuck index is a warning and the call still
      // succeeds.
      if (index_error != 0) {
        ORV_WARN(kTag) << "Failed to move " << index << " along with its recording: " << std::strerror(index_error);
      }
    }
    if (kept_as != nullptr) *kept_as = candidate;
    return AD_STATUS_SUCCESS;
  }
  ORV_ERROR(kTag) << "No free numbered name to keep the earlier recording " << path;
  return AD_STATUS_INTERNAL_ERROR;
}

}  // namespace sensor
}  // namespace orvanta
