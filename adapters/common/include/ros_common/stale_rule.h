// When an item a node publishes (a vehicle report, a radar object list, ...)
// is too old to go out as current: the one rule of the lidar, radar and
// canbus nodes, so that after a stall of the node (a stop signal, a starved
// machine), after its start or restart into a running replay, none of them
// publishes what it finds from before as if it were new.
//
// An item is stale once the node's clock (the replay clock under
// /use_sim_time) reached the item's own time (its recorded time in a replay,
// its receive time live) more than kStaleAfterWallNs of wall time ago, not
// counting the time the clock stood still meanwhile (a replay held back for a
// slow reader, paused): a fast or slow replay ages its items by the wall time
// the node had to publish them, and a clock that waits for the node ages
// nothing. The node does not see its clock move while it is not looking, so
// ClockHistory dates the times the clock passed then from the pace it shows
// around the gap, and the times before the node's first look from the pace of
// its first looks while the clock ran.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "groundwork/clock.h"

namespace orvanta {
namespace ros_ad {

/// Wall time over which ClockHistory measures the clock's pace.
constexpr std::uint64_t kClockPaceWindowNs = 250000000ull;
/// How long (wall, while the clock moves) after the node's clock reached an
/// item's time the item may still be published: later it is stale, counted
/// and not published.
constexpr std::uint64_t kStaleAfterWallNs = 1000000000ull;

/// The monotonic clock in ns: the wall time of the looks and the judgements.
using ::orvanta::time::MonotonicNowNs;

/// The node's clock as its looks saw it: each reading with the wall
/// (monotonic) time of the look, kept for `keep_wall_ns` of wall time during
/// which the clock moved (and one reading older than that, so a time before
/// the readings kept is known to be at least that old). It tells when the
/// clock reached a time, also a time it passed while the node was not looking
/// (stopped by a signal, starved by the machine, also before a later such
/// gap). Where the clock got by the end of such a gap is told by the looks
/// after it: the furthest of their readings less what the clock's own pace
/// (before the gap, its standing time left out; or, when it stood or is not
/// known, the pace over the second half of kClockPaceWindowNs after the gap)
/// explains since the gap ended. A node stopped while its replay ran on
/// finds its clock caught up with a jump; a machine so starved that the
/// clock's publisher stalled too (or a replay that waits for the node) shows
/// no jump, and nothing it passes after the gap is dated into the gap. The
/// looks after a gap may see the clock where it was before it for a while
/// (the clock messages queued meanwhile not taken yet): the measure starts
/// at the first look that sees it move, up to kStaleAfterWallNs after the
/// gap. A gap between looks that found the clock standing before and after
/// it counts as standing time, unless the measure shows the clock gained
/// during it. A time before the first look (a node started into a
/// running replay finds what its channel held) was passed at the pace of the
/// first kClockPaceWindowNs of looks (a clock that stood still then tells
/// nothing: the time counts as reached at the first look). It also keeps how
/// long looks found the clock standing still (a replay held back for a slow
/// reader, paused): no time an item waited behind a moving clock. A reading
/// before the latest one (a replay started again) begins a new history. Pure
/// arithmetic, one thread.
class ClockHistory {
 public:
  explicit ClockHistory(std::uint64_t keep_wall_ns) : keep_wall_ns_(keep_wall_ns) {}
  /// The node read `clock_ns` at wall time `wall_ns`.
  void Look(std::uint64_t clock_ns, std::uint64_t wall_ns);
  /// Wall time at which the clock reached `t_ns`: `wall_now_ns` for a time
  /// not reached yet; for a time before every reading kept, the oldest
  /// reading's (or, before the history's first reading, as its first looks'
  /// pace puts it).
  std::uint64_t ReachedAt(std::uint64_t t_ns, std::uint64_t wall_now_ns) const;
  /// Wall time since the clock reached `t_ns` (ReachedAt) during which it
  /// moved: what looks saw it stand still does not count; 0 for a time not
  /// reached yet.
  std::uint64_t MovingSince(std::uint64_t t_ns, std::uint64_t wall_now_ns) const;
  /// Whether `t_ns` may lie in the latest gap of the looks while where the
  /// clock got by its end is still measured (until kClockPaceWindowNs after
  /// the first look that saw the clock move, at most kStaleAfterWallNs after
  /// the gap, and until a look after that concluded it), or before the
  /// history's first reading while the pace of the first looks is: its age
  /// is known only after that.
  bool Undated(std::uint64_t t_ns, std::uint64_t wall_now_ns) const;
  /// How many times two looks were more than kClockPaceWindowNs apart (the
  /// node was stopped or starved in between), since construction.
  std::uint64_t GapsInLooks() const { return gaps_in_looks_; }

 private:
  struct Reading {
    std::uint64_t clock_ns;
    std::uint64_t wall_ns;
    double pace;                  ///< clock ns per wall ns up to this reading; 0 when unknown
    std::uint64_t stood_ns;       ///< stood_ns_ when it was taken
    std::uint64_t seen_until_ns;  ///< wall time of the last look that saw the clock here
  };
  /// A gap of more than kClockPaceWindowNs between two looks.
  struct Stall {
    std::uint64_t clock_ns = 0;  ///< the latest reading before it
    std::uint64_t from_wall_ns = 0;
    std::uint64_t to_wall_ns = 0;
    double pace_before = 0.0;  ///< of the clock before it; 0 when it stood or is not known
    double floor_clock_ns = 0.0;  ///< where the clock got at least, by an earlier end of it
    std::uint64_t moved_wall_ns = 0;  ///< the first look after it that saw the clock move; 0: none yet
    std::uint64_t mid_clock_ns = 0;   ///< the first reading half a window after that
    std::uint64_t mid_wall_ns = 0;
    /// The looks since moved_wall_ns (clock, wall), as many as kMaxLooks.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> looks;
    double pace = 0.0;  ///< of the clock over it; 0 when unknown
    double own = 0.0;   ///< the clock's own pace the measure took; 0 when none
    double provisional = 0.0;  ///< of the clock over it until measured (the faster of before and across)
    bool measured = false;  ///< where the clock got by its end is measured
    std::uint64_t credited_ns = 0;   ///< of it counted as time the clock stood
    std::uint64_t credit_wall_ns = 0;  ///< readings from this wall time on include that
    static constexpr std::size_t kMaxLooks = 256;
    /// When the clock passed `t_ns` (after clock_ns, within what it gained):
    /// at its own pace up to the gap's end, when that is known.
    std::uint64_t DateOf(std::uint64_t t_ns) const;
    /// Whether the clock passed `t_ns` during the gap, as measured (before
    /// that, at the faster of its pace before the gap and the one the looks
    /// show across it).
    bool Passed(std::uint64_t t_ns) const;
    /// Whether a look at `wall_ns` still measures where the clock got.
    bool Measuring(std::uint64_t wall_ns) const;
    void Measure(std::uint64_t clock_ns_now, std::uint64_t wall_ns);
    /// Once the window closed: where the clock got by the gap's end, the
    /// furthest look less what the clock's own pace explains of it since.
    void Conclude();
  };
  /// Counts `ns` of `stall` as time the clock stood (0: none), in place of
  /// what was counted of it before.
  void Credit(Stall& stall, std::uint64_t ns);

  std::uint64_t keep_wall_ns_;
  std::deque<Reading> readings_;  // ascending clock and wall
  std::uint64_t last_look_ns_ = 0;
  /// The gaps after the oldest reading kept, oldest first; one that ends in
  /// a later gap is still what dates the times inside it.
  std::deque<Stall> stalls_;
  std::uint64_t stood_ns_ = 0;  ///< wall ns between looks that found the clock standing, in all
  std::uint64_t gaps_in_looks_ = 0;
  /// The history's first reading, while it is still the oldest one kept.
  bool origin_kept_ = false;
  std::uint64_t origin_clock_ns_ = 0;
  std::uint64_t origin_wall_ns_ = 0;
  /// Clock ns per wall ns over the first kClockPaceWindowNs of looks; < 0
  /// while not measured yet.
  double origin_pace_ = -1.0;
};

/// The rule for a node whose items are judged on other threads than the one
/// that looks at the clock (or on several): a ClockHistory under a lock.
class StaleRule {
 public:
  StaleRule() : history_(2 * kStaleAfterWallNs) {}
  /// The node read its clock: `clock_ns` now (monotonic time taken here).
  void Look(std::uint64_t clock_ns);
  /// Whether an item of time `t_ns` is stale now. `clock_ns` is the node's
  /// clock just read, which counts as a look.
  bool Stale(std::uint64_t t_ns, std::uint64_t clock_ns);

 private:
  std::mutex mutex_;
  ClockHistory history_;
};

}  // namespace ros_ad
}  // namespace orvanta
