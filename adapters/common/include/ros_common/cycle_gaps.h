// Counting what a replay lost on the way to a node from the gaps in the
// recorded cycle of a device that sends at a steady period.
#pragma once

#include <cstdint>
#include <vector>

namespace orvanta {
namespace ros_ad {

/// The items of a replayed recording that never reached the node, told by
/// the gaps between the stamps of the items it decoded, for a device that
/// sends at a steady period (the frames of one CAN cycle share its stamp and
/// the cycles follow one another at the kit's period; a lidar's revolutions
/// follow one another at its turn's period), so a step of k periods lost
/// k - 1 items on the way (the replay's queue or channel while the node was
/// stopped, gone or slow, its frame buffer, the facade's full queue). The period is known once kAgreeingSteps
/// steps in a row agreed (within an eighth of their mean, which it then is;
/// each later step of one period refines it), and is learnt anew after a
/// step that is no whole number of periods (within an eighth, and a part in
/// a thousand per period of a long step): a recording
/// that stamps each frame when it was received has no cycle to count by, and
/// its bursts of evenly spaced frames must not make one. A recording may
/// itself pause (before its cycles begin, a device that fell silent): a step
/// the node could not judge yet counts once the period is known, and a step
/// longer than `silence_ns` (the report timeout) counts only when the node
/// was behind the replay there: the item before it was stale (the node
/// started or restarted into the replay, stopped, slow), or the node tells
/// that it stalled during the step; while the period is learnt after such a
/// step, every step counts once it is known.
/// A stamp that goes back (a replay played again) starts over. Pure
/// arithmetic, one thread.
class CycleGaps {
 public:
  explicit CycleGaps(std::uint64_t silence_ns = 0) : silence_ns_(silence_ns) {}
  /// The next decoded item, in decode order: its stamp, whether it was
  /// stale, and whether the node stalled (did not look) since the item
  /// before. The items missing before it (and before earlier ones, once the
  /// period became known).
  std::uint64_t Next(std::uint64_t stamp_ns, bool stale, bool stalled = false);
  /// The period of the recorded cycle; 0 while not known.
  std::uint64_t period_ns() const { return period_ns_; }
  static constexpr int kAgreeingSteps = 8;

 private:
  /// Whether a step is a whole number of periods.
  bool OnGrid(std::uint64_t step_ns) const;
  /// Items missing in a step of `step_ns` at the known period.
  std::uint64_t MissingIn(std::uint64_t step_ns) const;

  std::uint64_t silence_ns_;
  bool has_last_ = false;
  std::uint64_t last_ns_ = 0;
  bool last_stale_ = false;
  std::uint64_t period_ns_ = 0;
  std::uint64_t candidate_ns_ = 0;
  int agreeing_ = 0;
  std::uint64_t agreeing_sum_ns_ = 0;  ///< of the steps that agreed with the candidate
  bool behind_ = false;                 ///< the node was behind since the period was last unknown
  std::vector<std::uint64_t> pending_;  ///< steps since then, before the period was known
};

}  // namespace ros_ad
}  // namespace orvanta
