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
// naming it, its owner and its mode. A setting that names no usable group
// (none of that name, "-1", a group this user is not in) is reported once
// with an ERROR naming it, and channels stay owner-only. An object or
// semaphore with more than one name (a hard link) is refused.
//
// Cut short. Any process that may write an object or semaphore can cut its
// file short, also while others use it, and an access to a mapped page beyond
// the file's end raises SIGBUS. Checked semaphores (and mappings given to
// GuardSharedMapping) are guarded: a fault there puts private zero pages over
// the mapping, so the access completes, and marks it cut; its users find it
// (SharedMappingCut, ReportCutSemaphore), say so at ERROR (once, but the
// camera sender and receiver at each call they refuse) and stop using it. The mark
// belongs to the mapping: handles that share one (a semaphore opened twice in
// a process) all see it, until the last of them lets go. The guard is a
// process-wide SIGBUS handler installed with the first guarded mapping; every
// other SIGBUS takes the action it had before (one the program ignored stays
// ignored). A handler the program installs over the guard later is noticed
// at the next guarded mapping (one WARN) and put behind the guard.
#pragma once

#include <semaphore.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace orvanta {
namespace common {
namespace utils {

/// Where glibc keeps shared-memory objects and named semaphores ("sem." + name).
constexpr const char* kShmDir = "/dev/shm/";

/// The setting that names the group channels are shared with.
constexpr const char* kSharedGroupVariable = "ORVANTA_SHM_GROUP";

/// Largest value a channel semaphore plausibly holds; a higher one (a planted
/// file, say) is refused, and draining a semaphore stops there.
constexpr int kMaxSemaphoreValue = 65536;

/// Opens the shared-memory object `name` (no leading '/') read-write, creating
/// it (empty) with the checks above when missing; `created` tells whether this
/// call created the file. An existing object that the checks refuse is not
/// used. Failures are logged under `tag`, calling the object `label`
/// ("channel cam0", say); returns the descriptor or -1.
int OpenCheckedObject(const std::string& name, const char* tag, const std::string& label, bool* created);

/// Opens an existing semaphore `name` (no leading '/') or creates it with
/// value `initial`, with the checks above; an existing one above `max_value`
/// is refused. The semaphore is guarded against being cut short. Logs under
/// `tag` and returns nullptr when it is refused or cannot be opened.
sem_t* OpenCheckedSemaphore(const std::string& name, const char* tag, bool* created, unsigned int initial = 0,
                            int max_value = kMaxSemaphoreValue);

/// Closes a semaphore from OpenCheckedSemaphore and drops its guard.
void CloseCheckedSemaphore(sem_t* sem);

/// SharedMappingCut for semaphore `sem` (opened as `name`), which it reads
/// first, so that a cut is found before a post or wait relies on it; the
/// first time it finds one, also one ERROR under `tag` naming it.
bool ReportCutSemaphore(sem_t* sem, const std::string& name, const char* tag);

/// Takes every pending post of `sem`, at most kMaxSemaphoreValue; false when
/// posts were still left (something keeps posting it).
bool DrainSemaphore(sem_t* sem);

/// Removes the name of semaphore `name` when it is a file this protocol would
/// use (owned by this user or the group): never another user's.
void UnlinkSemaphore(const std::string& name);

/// The same for the shared-memory object `name` (no leading '/').
void UnlinkSharedObject(const std::string& name);

/// Guards `length` bytes mapped from the file `st` at `addr` against the file
/// being cut short (see above). False when the guard's table is full.
bool GuardSharedMapping(void* addr, std::size_t length, const struct stat& st);

/// Drops one handle's guard of the mapping at `addr` (the last one's drops
/// the guard and its mark); called before unmapping it.
void UnguardSharedMapping(const void* addr);

/// Whether the guarded mapping holding `addr` was cut short under this
/// process: the one test of a cut, for every object and semaphore. Cut when
/// the guard caught an access beyond the file's end, or, given the file's
/// descriptor `fd`, when the file now holds fewer than the `mapped` bytes
/// mapped at `addr` (also before any access reached the missing pages).
bool SharedMappingCut(const void* addr, int fd = -1, std::size_t mapped = 0);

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

/// Who else maps the object `st` describes, from /proc/<pid>/maps of the
/// processes this user may read (this process is the one /proc/self names,
/// which is not getpid() where /proc belongs to another pid namespace).
struct MapperScan {
  bool mapped = false;  // another process maps it
  /// It is a group object, and a process whose maps cannot be read has its
  /// group or owner: it may map it unseen.
  bool hidden = false;
};
MapperScan ScanMappers(const struct stat& st);

/// ScanMappers(st).mapped.
bool MappedByOtherProcess(const struct stat& st);

/// The ERROR text for not taking over `what` (a channel, named) whose header
/// counts users while ScanMappers reports hidden processes; `files` are its
/// entries in kShmDir, which the text tells how to remove.
std::string HiddenPeersRefusal(const std::string& what, const std::vector<std::string>& files);

}  // namespace utils
}  // namespace common
}  // namespace orvanta
