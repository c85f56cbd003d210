// Points of a channel's exchange at which a test may end the process (a
// fault injector: the hook raises SIGKILL), to show that a death at that
// instruction costs at most the frame under way, or hold it while another
// process goes ahead. Each point is passed right after the step it names
// succeeded. Without a hook (always, outside test programs) a point costs
// one load.
#pragma once

namespace orvanta {
namespace common {
namespace utils {

enum class ShmFaultPoint {
  kAttachOpened,       // the object is open (maybe created here), its attach lock not yet taken
  kAttachLocked,       // the attach lock is held
  kAttachMutexLocked,  // attaching, the channel's mutex is held
  kDetachLocked,       // detaching, the attach lock is held
  kWriterWoken,        // the writer took an "empty" post
  kWriterLocked,       // the writer holds the mutex, the slot (or localization window) not yet written
  kWriterCopying,      // the writer holds the mutex and has written part of the localization window
  kWriterWrote,        // the writer wrote and announced the frame, still holding the mutex
  kReaderWoken,        // the reader took a "data" post
  kReaderLocked,       // the reader holds the mutex, the frame (or localization window) not yet read
  kReaderTook,         // the reader copied and freed the slot, still holding the mutex
};

using ShmFaultHook = void (*)(ShmFaultPoint point);

/// Calls the hook of a test program at `point`, if it has one.
void ShmFault(ShmFaultPoint point);

}  // namespace utils
}  // namespace common
}  // namespace orvanta

// The hook itself: defined by a test program only (devhub/testing/shm.h,
// SetShmFaultHook). The library refers to it weakly and exports nothing to
// set it, so no program that merely links the library can make a channel
// kill it.
extern "C" orvanta::common::utils::ShmFaultHook orvanta_shm_fault_hook __attribute__((weak));
