/*
 * Keeps the shared header of a camera channel usable when processes end without detaching. A
 * living receiver holds a shared flock on its semaphore's file, so others learn of its end by
 * trying an exclusive one. JoinHeader builds on this: it empties a header that only dead processes
 * still count in, then drops single dead receivers from a header in use. The receiver table, the
 * user count and the semaphore files have to change together, and receiver_changed is raised after
 * such a clean-up. Names and sizes read from shared memory are checked before they form paths or
 * lengths.
 */
#include "common/shm/virtual_camera_common.h"


#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "common/utils/shm_object_checks.h"
#include "common/utils/shm_sync.h"
#include "groundwork/log.h"

namespace orvanta {
namespace sensor {
namespace vcam {

bool CameraObjectName(const std::string& camera, const char* tag, std::string* shm_name) {
  // Room is left for the longest receiver semaphore name built from it.
  std::string why;
  // Reserves 63 + 4 = 67 characters behind the channel name, for the longest receiver name and the
  // suffix.
  if (!common::utils::ChannelIpcName(kPrefix + camera, kMaxReceiverName + std::strlen(kSemSuffix), shm_name, &why)) {
    ORV_ERROR(tag) << why;
    return false;
  }
  return true;
}

std::string ReceiverSemaphoreName(const std::string& shm_name, const std::string& receiver) {
  return shm_name + receiver + kSemSuffix;
}

namespace {

// On Linux a named semaphore is a file under /dev/shm with the prefix "sem.", which gives flock
// something to lock.
std::string SemaphorePath(const std::string& sem_name) { return "/dev/shm/sem." + sem_name; }

}  // namespace

void CloseReceiverSemaphore(sem_t* sem) { common::utils::CloseCheckedSemaphore(sem); }

int MarkReceiverLive(const std::string& sem_name) {
  // O_NOFOLLOW refuses a symbolic link and O_NONBLOCK keeps the open from hanging on a FIFO.
  // O_CLOEXEC matters for the mark itself: a descriptor inherited through exec would keep the
  // flock after the receiver has ended.
  const int fd = open(SemaphorePath(sem_name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) return -1;
  int rc;
  do {
    rc = flock(fd, LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // close may change errno, which the caller reads to report why the flock failed.
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

bool MarkedReceiverEnded(const std::string& sem_name) {
  const int fd = open(SemaphorePath(sem_name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) return errno == ENOENT;  // cannot tell otherwise: keep it
  int rc;
  do {
    // Granted only when no other open of the file holds a flock. A mark held by this same process
    // also refuses it, because each open carries its own lock.
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  close(fd);  // drops the test lock with it
  return rc == 0;
}

void DropEndedReceivers(VirtualCameraHeader* header, const std::string& shm_name, const char* tag,
                        const std::string& keep) {
  std::vector<std::string> names;
  std::vector<char> marks;
  if (!header->receivers.GetAll(&names, &marks)) return;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    // The name comes from shared memory and becomes part of a file path, so an invalid one is
    // skipped. The entry of `keep` is left for the caller, as the receiver settles its own name in
    // Register.
    if (marks[i] != kReceiverMarked || name == keep || !common::utils::IsValidIpcNamePart(name, kMaxReceiverName)) {
      continue;
    }
    const std::string sem_name = ReceiverSemaphoreName(shm_name, name);
    if (!MarkedReceiverEnded(sem_name)) continue;
    ORV_WARN(tag) << "dropping receiver " << name << " of " << shm_name
                  << ": its process ended without detaching";
    // The semaphore goes before its entry. If this process dies in between, the entry remains, its
    // missing file counts as ended, and the next pass finishes the work.
    common::utils::UnlinkSemaphore(sem_name);
    header->receivers.Remove(name);
    // A damaged count of zero or less is not lowered further.
    if (header->user_count > 0) RemoveUser(header);
    header->receiver_changed = 1;
  }
}

bool CheckImageTable(const ImageTable& table, std::vector<ImageConfig>* configs, std::uint64_t* image_bytes,
                     std::string* reason) {
  std::vector<std::string> names;
  if (!table.GetAll(&names, configs)) {
    *reason = "image table damaged (count " + std::to_string(table.count()) + ")";
    return false;
  }
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < configs->size(); ++i) {
    const ImageConfig& c = (*configs)[i];
    // Signs first, then the product in steps that cannot overflow: rows x
    // columns of two positive 32-bit numbers fits 64 bits, and is bounded
    // before the channel count (at most 512) multiplies it.
    constexpr std::uint64_t kMaxImage = std::numeric_limits<std::int32_t>::max();
    // Channel counts are limited to what an 8-bit OpenCV matrix can hold.
    bool valid = c.height > 0 && c.width > 0 && c.channels > 0 && c.channels <= 512;
    std::uint64_t bytes = 0;
    if (valid) {
      const std::uint64_t pixels = static_cast<std::uint64_t>(c.height) * static_cast<std::uint64_t>(c.width);
      // A 1080 x 1920 image with 3 channels gives 2073600 pixels and 6220800 bytes. 65536 x 32768
      // is 2147483648 pixels, one over the limit, so the channels are not multiplied in and the
      // value just above the limit makes the next check fail.
      bytes = pixels <= kMaxImage ? pixels * static_cast<std::uint64_t>(c.channels) : kMaxImage + 1;
      valid = bytes <= kMaxImage;
    }
    if (!valid) {
      *reason = "image " + std::to_string(i) + " has an invalid geometry " + std::to_string(c.height) + "x" +
                std::to_string(c.width) + "x" + std::to_string(c.channels);
      return false;
    }
    total += bytes;
  }
  // Images that pass one by one can still fail together: two of 2147483647 bytes make 4294967294,
  // and 8 more exceed 4294967295.
  if (total + 8 > std::numeric_limits<std::uint32_t>::max()) {
    *reason = "image set of " + std::to_string(total) + " bytes is too large";
    return false;
  }
  *image_bytes = total;
  return true;
}

common::utils::ShmAttachRequest AttachRequest(const std::string& shm_name, const char* tag, std::size_t size,
                                              std::function<void()> remove_names) {
  common::utils::ShmAttachRequest request;
  request.name = shm_name;
  request.tag = tag;
  request.size = size;
  // Grown only: a receiver may still be reading an earlier, larger image set
  // through its own mapping, and a shorter object would fault it.
  request.rule = common::utils::ShmSizeRule::kAtLeast;
  request.state_offset = offsetof(VirtualCameraHeader, lock) + shm::SharedMutexLayout::kInitOffset;
  request.mutex_offset = offsetof(VirtualCameraHeader, lock) + shm::SharedMutexLayout::kMutexOffset;
  request.what = "its lock";
  request.lock_wait_ms = shm::kSharedLockWaitMs;
  request.remove_names = std::move(remove_names);
  return request;
}

bool JoinHeader(VirtualCameraHeader* header, const common::utils::ShmJoinState& state, const std::string& shm_name,
                const char* tag, const std::string& keep) {
  // Receivers test this mark under the lock and drop the set instead of copying it.
  if (state.owner_died) header->lock.MarkDamaged();
  if (state.kind == common::utils::ShmJoinKind::kStale && header->user_count != 0) {
    std::vector<std::string> names;
    header->receivers.GetAll(&names, nullptr);
    if (state.hidden_peers) {
      // Users counted by processes this one cannot inspect may still be there.
      std::vector<std::string> files{shm_name};
      for (const auto& name : names) {
        if (common::utils::IsValidIpcNamePart(name, kMaxReceiverName)) {
          files.push_back("sem." + ReceiverSemaphoreName(shm_name, name));
        }
      }
      ORV_ERROR(tag) << common::utils::HiddenPeersRefusal(shm_name, files);
      return false;
    }
    ORV_WARN(tag) << "reclaiming " << shm_name << ": no live process uses it (" << header->user_count << " users and "
                  << names.size() << " receivers left by processes that ended without detaching)";
    // Has to run before the table is cleared, which holds the only list of these semaphore names.
    RemoveListedSemaphores(header, shm_name);
    const ReceiverTable empty{};
    std::memcpy(static_cast<void*>(&header->receivers), &empty, sizeof(empty));
    header->user_count = 0;
    header->receiver_changed = 1;
  }
  // Also needed when the block is not stale, since one receiver may have died while others live
  // on. After a reclaim the table is empty and this finds nothing.
  DropEndedReceivers(header, shm_name, tag, keep);
  return true;
}

void RemoveListedSemaphores(const VirtualCameraHeader* header, const std::string& shm_name) {
  std::vector<std::string> names;
  header->receivers.GetAll(&names, nullptr);
  for (const auto& name : names) {
    if (common::utils::IsValidIpcNamePart(name, kMaxReceiverName)) {
      common::utils::UnlinkSemaphore(ReceiverSemaphoreName(shm_name, name));
    }
  }
}

void AddUser(VirtualCameraHeader* header) {
  if (header->user_count < std::numeric_limits<std::int32_t>::max()) header->user_count += 1;
}

bool RemoveUser(VirtualCameraHeader* header) {
  if (header->user_count > std::numeric_limits<std::int32_t>::min()) header->user_count -= 1;
  // A count below zero, possible after damage, also means that no user is left.
  return header->user_count <= 0;
}

}  // namespace vcam
}  // namespace sensor
}  // namespace orvanta
