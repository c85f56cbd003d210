// The checks that every shared-memory object and named semaphore of a channel
// passes before a process uses it, and the creation of new ones.
//
// Objects. A channel's object and semaphores are created exclusively
// (O_CREAT | O_EXCL) and owner-only (0600); when the environment variable
// ORVANTA_SHM_GROUP names a group (by name or number), they are created 0660
// and given to that group instead. An existing object or semaphore is used only
// when it is a regular file that belongs to this user (or to that group) and
// that other users cannot write; a semaphore file must also have the size of a
// semaphore and a plausible value. Anything else is refused with one ERROR
// naming it, its owner and its mode.
#pragma once

#include <semaphore.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace orvanta {
namespace common {
namespace utils {

/// Where glibc keeps shared-memory objects and named semaphores ("sem." + name).
constexpr const char* kShmDir = "/dev/shm/";

/// Largest value a channel semaphore plausibly holds; a higher one (a planted
/// file, say) is refused, and draining a semaphore stops there.
constexpr int kMaxSemaphoreValue = 65536;

/// Opens an existing semaphore `name` (no leading '/') or creates it with
/// value 0, with the checks above. Logs under `tag` and returns nullptr when
/// it is refused or cannot be opened.
sem_t* OpenCheckedSemaphore(const std::string& name, const char* tag, bool* created);

/// Takes every pending post of `sem`, at most kMaxSemaphoreValue; false when
/// posts were still left (something keeps posting it).
bool DrainSemaphore(sem_t* sem);

/// Removes the name of semaphore `name` when it is a file this protocol would
/// use (owned by this user or the group): never another user's.
void UnlinkSemaphore(const std::string& name);

/// The group that ORVANTA_SHM_GROUP names, if any.
bool SharedGroup(gid_t* gid);

/// The mode a new object or semaphore is created with.
mode_t CreateMode();

/// Gives a newly created object its exact mode (the umask does not apply) and
/// the configured group: the object behind `fd`, or the file `path` when `fd`
/// is -1.
void OwnNew(int fd, const std::string& path);

/// "uid N (name)".
std::string UserName(uid_t uid);

/// What a file of mode `mode` that is not a regular file is.
const char* KindOf(mode_t mode);

/// Empty when `st` may be used; otherwise why not.
std::string Refusal(const struct stat& st);

/// Another process that this user may inspect maps the object `st` describes.
bool MappedByOtherProcess(const struct stat& st);

}  // namespace utils
}  // namespace common
}  // namespace orvanta
