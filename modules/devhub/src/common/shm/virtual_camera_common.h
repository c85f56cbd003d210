// Helpers shared by the virtual camera sender and receiver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/shm/virtual_camera_header.h"
#include "common/utils/shm_attach.h"

namespace orvanta {
namespace sensor {
namespace vcam {

constexpr const char* kPrefix = "virtual_camera_";
constexpr const char* kSemSuffix = "_sem";
/// Longest receiver name: the receiver table keeps 63 characters.
constexpr std::size_t kMaxReceiverName = 63;

/// The object name of `camera`: ORVANTA_CHANNEL_PREFIX (as for frame
/// channels) + "virtual_camera_" + camera. False, with one ERROR under `tag`,
/// when the prefix or the camera name is not usable or the name leaves no
/// room for every receiver semaphore name built from it.
bool CameraObjectName(const std::string& camera, const char* tag, std::string* shm_name);

/// The semaphore of receiver `receiver` of the channel `shm_name`.
std::string ReceiverSemaphoreName(const std::string& shm_name, const std::string& receiver);

/// Opens the file of semaphore `sem_name` and takes a shared flock on it, the
/// mark that a registered receiver keeps while it lives. The descriptor, or
/// -1 (then errno says why).
int MarkReceiverLive(const std::string& sem_name);

/// True when the receiver behind a marked entry has ended: no process holds
/// the flock on its semaphore file, or the file is gone. Called under the
/// attach lock, so that no receiver is between registering and marking.
bool MarkedReceiverEnded(const std::string& sem_name);

/// Drops every marked entry of the receiver table whose receiver has ended
/// (killed without detaching) but `keep`'s: its semaphore is removed, the user
/// count lowered and the sender told to re-read the table, with one WARN per
/// receiver. The caller holds the attach lock and the write lock.
void DropEndedReceivers(VirtualCameraHeader* header, const std::string& shm_name, const char* tag,
                        const std::string& keep = std::string());

/// Checks an image table read from shared memory or given by a caller: a sane
/// count, terminated names, positive geometry, and a total that fits the
/// format. On success stores the per-image configs and the byte sum of the
/// images. Returns false with `*reason` set otherwise.
bool CheckImageTable(const ImageTable& table, std::vector<ImageConfig>* configs, std::uint64_t* image_bytes,
                     std::string* reason);

/// Counts one more sender or receiver in the header's user count. The count
/// comes from shared memory that another process may have damaged: it stays
/// at the 32-bit limits instead of overflowing. The caller holds the lock.
void AddUser(VirtualCameraHeader* header);

/// Under the attach lock of `attach` with `header` mapped: sets the block's
/// lock up once (taking over a set-up whose creator died in between) and takes
/// it for writing (taking over a lock left unusable). False, logged, when it
/// cannot be taken; otherwise the caller releases it with WriteUnLock.
bool LockForAttach(VirtualCameraHeader* header, common::utils::ChannelAttach* attach, const std::string& shm_name,
                   const char* tag);

/// Joins the channel behind `fd` as a live user (a shared flock that the
/// kernel drops with the process). Before that, a channel that no other
/// process uses (`in_use` false) but whose header still counts users (killed
/// without detaching) is reclaimed: the count and the receiver table are
/// emptied and the listed receivers' semaphores removed (but that of
/// `joining`, the receiver that is joining and has opened its own), with one
/// WARN naming it. The caller holds the attach lock and the write lock. False
/// when the mark cannot be set.
bool JoinAsLiveUser(VirtualCameraHeader* header, int fd, bool in_use, const std::string& shm_name, const char* tag,
                    const std::string& joining = std::string());

/// Counts one sender or receiver less (stopping at the 32-bit minimum); true
/// when no user is left, so the object is to be unlinked. The caller holds
/// the lock.
bool RemoveUser(VirtualCameraHeader* header);

}  // namespace vcam
}  // namespace sensor
}  // namespace orvanta
