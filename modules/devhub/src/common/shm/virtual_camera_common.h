// Helpers shared by the virtual camera sender and receiver.
#pragma once

#include <semaphore.h>

#include <cstdint>
#include <functional>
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

/// Closes a receiver semaphore opened by OpenCheckedSemaphore; every camera
/// semaphore handle is closed here.
void CloseReceiverSemaphore(sem_t* sem);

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

/// The attach request of a camera channel: its lock's set-up byte and mutex,
/// grown to `size` when smaller and mapped whole when larger. `remove_names`
/// runs when the channel goes (see common/utils/shm_attach.h).
common::utils::ShmAttachRequest AttachRequest(const std::string& shm_name, const char* tag, std::size_t size,
                                              std::function<void()> remove_names);

/// The header work every attacher does under the attach lock and the lock:
/// a lock whose holder died marks the block damaged; a block that no other
/// process uses but whose header still counts users (killed without
/// detaching) is reclaimed (count and receiver table emptied, the listed
/// receivers' semaphores removed, one WARN naming it), unless processes this
/// one cannot inspect may use it (then false, with one ERROR telling how to
/// remove it); marked receivers that ended are dropped but `keep`'s.
bool JoinHeader(VirtualCameraHeader* header, const common::utils::ShmJoinState& state, const std::string& shm_name,
                const char* tag, const std::string& keep = std::string());

/// Removes the semaphores of every receiver the table still lists (receivers
/// that ended without detaching), when the channel goes.
void RemoveListedSemaphores(const VirtualCameraHeader* header, const std::string& shm_name);

/// Counts one sender or receiver less (stopping at the 32-bit minimum); true
/// when no user is left, so the object is to be unlinked. The caller holds
/// the lock.
bool RemoveUser(VirtualCameraHeader* header);

}  // namespace vcam
}  // namespace sensor
}  // namespace orvanta
