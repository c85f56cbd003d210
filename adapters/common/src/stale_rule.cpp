#include "ros_common/stale_rule.h"

#include <algorithm>

namespace orvanta {
namespace ros_ad {

void ClockHistory::Look(std::uint64_t clock_ns, std::uint64_t wall_ns) {
  if (!readings_.empty() && clock_ns < readings_.back().clock_ns) {
    readings_.clear();
    stalls_.clear();
  }
  if (readings_.empty()) {
    origin_kept_ = true;
    origin_clock_ns_ = clock_ns;
    origin_wall_ns_ = wall_ns;
    origin_pace_ = -1.0;
  }
  // The pace of the first looks dates what the clock passed before the
  // first one (a node started into a running replay finds its channel's
  // leftovers): measured once over the first window.
  if (origin_pace_ < 0.0 && wall_ns >= origin_wall_ns_ && wall_ns - origin_wall_ns_ >= kClockPaceWindowNs) {
    origin_pace_ = clock_ns > origin_clock_ns_ ? static_cast<double>(clock_ns - origin_clock_ns_) /
                                                     static_cast<double>(wall_ns - origin_wall_ns_)
                                               : 0.0;
  }
  // The node did not look for a while: its clock may have run on unseen. A
  // gap that begins while the one before is still measured continues it (a
  // node starved again just after it went on may not have seen the clock
  // catch up yet). A gap over which the clock did not move dates nothing and
  // makes room for the next one.
  if (!readings_.empty() && wall_ns > last_look_ns_ && wall_ns - last_look_ns_ > kClockPaceWindowNs) {
    ++gaps_in_looks_;
    const Reading& last = readings_.back();
    const bool standing = last_look_ns_ - last.wall_ns > kClockPaceWindowNs;
    if (!stalls_.empty() && stalls_.back().Measuring(last_look_ns_)) {
      Stall& stall = stalls_.back();
      // Where the looks between the two gaps saw the clock, it had got by
      // the end of the whole.
      for (const auto& look : stall.looks) stall.floor_clock_ns = std::max(stall.floor_clock_ns, static_cast<double>(look.first));
      stall.to_wall_ns = wall_ns;
      stall.pace = (stall.floor_clock_ns - static_cast<double>(stall.clock_ns)) /
                   static_cast<double>(stall.to_wall_ns - stall.from_wall_ns);
      stall.measured = false;
      stall.moved_wall_ns = 0;
      stall.mid_wall_ns = 0;
      stall.looks.clear();
    } else {
      if (!stalls_.empty() && stalls_.back().pace <= 0.0) stalls_.pop_back();
      Stall stall;
      stall.clock_ns = last.clock_ns;
      stall.from_wall_ns = last_look_ns_;
      stall.to_wall_ns = wall_ns;
      stall.pace_before = standing ? 0.0 : last.pace;
      stall.floor_clock_ns = static_cast<double>(last.clock_ns);
      stall.provisional = stall.pace_before;
      stalls_.push_back(stall);
      // A clock that stood before the gap and still stands after it (a
      // paused replay, a held one) most likely stood throughout: that is no
      // age of what it passed before. Taken back once the looks show it
      // gained during the gap.
      if (standing && clock_ns == last.clock_ns) Credit(stalls_.back(), wall_ns - last_look_ns_);
    }
  }
  if (!stalls_.empty() && stalls_.back().Measuring(wall_ns)) {
    stalls_.back().Measure(clock_ns, wall_ns);
  } else if (!stalls_.empty() && !stalls_.back().measured) {
    Stall& stall = stalls_.back();
    stall.Conclude();
    if (stall.credited_ns != 0 && stall.pace > 0.0) Credit(stall, 0);
  }
  // A look that finds the clock where the look before left it: it stood
  // still in between (over a gap in the looks nobody saw it).
  if (!readings_.empty() && clock_ns == readings_.back().clock_ns && wall_ns > last_look_ns_ &&
      wall_ns - last_look_ns_ <= kClockPaceWindowNs) {
    stood_ns_ += wall_ns - last_look_ns_;
  }
  last_look_ns_ = wall_ns;
  if (!readings_.empty() && clock_ns == readings_.back().clock_ns) {
    readings_.back().seen_until_ns = wall_ns;
    return;
  }
  // The pace since the newest reading at least a window older, over the
  // time the clock moved: where it stood (the node's start, a replay held
  // back) says nothing of how fast it runs.
  double pace = 0.0;
  for (auto it = readings_.rbegin(); it != readings_.rend(); ++it) {
    if (wall_ns > it->wall_ns && wall_ns - it->wall_ns >= kClockPaceWindowNs) {
      const std::uint64_t stood = stood_ns_ - it->stood_ns;
      const std::uint64_t wall = wall_ns - it->wall_ns;
      const std::uint64_t moving = wall > stood ? wall - stood : wall;
      pace = static_cast<double>(clock_ns - it->clock_ns) / static_cast<double>(moving);
      break;
    }
  }
  readings_.push_back({clock_ns, wall_ns, pace, stood_ns_, wall_ns});
  // Kept by the time the clock moved since: a replay that stood still for
  // longer than that must not forget when the clock reached a time before.
  const auto moving_since = [&](const Reading& r) { return (wall_ns - r.wall_ns) - (stood_ns_ - r.stood_ns); };
  while (readings_.size() > 2 && moving_since(readings_[1]) > keep_wall_ns_) {
    readings_.pop_front();
    origin_kept_ = false;
  }
  while (!stalls_.empty() && stalls_.front().clock_ns < readings_.front().clock_ns) stalls_.pop_front();
}

std::uint64_t ClockHistory::ReachedAt(std::uint64_t t_ns, std::uint64_t wall_now_ns) const {
  std::uint64_t reached = wall_now_ns;
  const Stall* across = nullptr;
  const auto it = std::lower_bound(readings_.begin(), readings_.end(), t_ns,
                                   [](const Reading& r, std::uint64_t t) { return r.clock_ns < t; });
  if (it == readings_.begin() && it != readings_.end()) {
    reached = it->wall_ns;
    if (origin_kept_ && t_ns < origin_clock_ns_ && origin_pace_ > 0.0) {
      // Before the first look: as far back as the clock's pace then puts it.
      // Taking it as reached at the first look would make a leftover of any
      // age current. A clock that stood still then tells nothing (a replay
      // paused, or about to play again from an earlier time).
      const double back_ns = static_cast<double>(origin_clock_ns_ - t_ns) / origin_pace_;
      reached = back_ns >= static_cast<double>(origin_wall_ns_)
                    ? 0
                    : origin_wall_ns_ - static_cast<std::uint64_t>(back_ns);
    }
  } else if (it != readings_.end()) {
    // Between two readings: where the clock's pace before puts it, from the
    // last look that still saw the clock where the reading before found it
    // (it may have stood there a while).
    const Reading& before = *(it - 1);
    reached = it->wall_ns;
    if (before.pace > 0.0) {
      const double after_ns = static_cast<double>(t_ns - before.clock_ns) / before.pace;
      const double gap_ns = static_cast<double>(it->wall_ns - before.seen_until_ns);
      reached = before.seen_until_ns + static_cast<std::uint64_t>(std::min(after_ns, gap_ns));
    }
    // A measured gap in the looks right after the reading before: what the
    // clock gained during it is dated by it, and what it did not gain was
    // passed after it.
    for (const Stall& stall : stalls_) {
      if (!stall.measured || stall.clock_ns != before.clock_ns) continue;
      across = &stall;
      reached = stall.Passed(t_ns) ? stall.DateOf(t_ns) : std::max(reached, std::min(stall.to_wall_ns, it->wall_ns));
    }
  }
  // Passed while the node was not looking: the readings after such a gap
  // (the clock catching up) say only when the node saw it.
  for (const Stall& stall : stalls_) {
    if (&stall == across || !stall.Passed(t_ns)) continue;
    reached = std::min(reached, stall.DateOf(t_ns));
  }
  return reached;
}

bool ClockHistory::Stall::Passed(std::uint64_t t_ns) const {
  const double gained = measured ? pace : provisional;
  if (gained <= 0.0 || t_ns <= clock_ns) return false;
  return static_cast<double>(t_ns - clock_ns) <= gained * static_cast<double>(to_wall_ns - from_wall_ns);
}

std::uint64_t ClockHistory::Stall::DateOf(std::uint64_t t_ns) const {
  const double gap_ns = static_cast<double>(to_wall_ns - from_wall_ns);
  // Until it is measured (a node that judges at once, not waiting while
  // Undated), the clock is taken to have run on at the pace it had.
  if (!measured) return from_wall_ns + static_cast<std::uint64_t>(static_cast<double>(t_ns - clock_ns) / provisional);
  if (own <= 0.0) return from_wall_ns + static_cast<std::uint64_t>(static_cast<double>(t_ns - clock_ns) / pace);
  // It ran at its own pace up to the gap's end, and stood before that for
  // what it did not gain (faster, when it gained more than its own pace
  // explains: throughout the gap).
  const double rate = std::max(own, pace);
  const double back_ns = std::min(gap_ns, (pace * gap_ns - static_cast<double>(t_ns - clock_ns)) / rate);
  return to_wall_ns - static_cast<std::uint64_t>(std::max(0.0, back_ns));
}

void ClockHistory::Credit(Stall& stall, std::uint64_t ns) {
  if (stall.credited_ns == 0) stall.credit_wall_ns = stall.to_wall_ns;
  // The readings since hold the credit in their own count of standing time:
  // what they are older than stays as it was.
  for (Reading& r : readings_) {
    if (r.wall_ns >= stall.credit_wall_ns) r.stood_ns = r.stood_ns - stall.credited_ns + ns;
  }
  stood_ns_ = stood_ns_ - stall.credited_ns + ns;
  stall.credited_ns = ns;
}

bool ClockHistory::Undated(std::uint64_t t_ns, std::uint64_t wall_now_ns) const {
  if (origin_kept_ && origin_pace_ < 0.0 && t_ns < origin_clock_ns_) return true;
  if (stalls_.empty()) return false;
  const Stall& stall = stalls_.back();
  return t_ns > stall.clock_ns && (stall.Measuring(wall_now_ns) || !stall.measured);
}

bool ClockHistory::Stall::Measuring(std::uint64_t wall_ns) const {
  if (wall_ns < to_wall_ns) return false;
  if (moved_wall_ns == 0) return wall_ns - to_wall_ns <= kStaleAfterWallNs;
  return wall_ns - moved_wall_ns <= kClockPaceWindowNs;
}

void ClockHistory::Stall::Measure(std::uint64_t clock_ns_now, std::uint64_t wall_ns) {
  if (clock_ns_now <= clock_ns) return;  // not seen to move yet
  if (moved_wall_ns == 0) moved_wall_ns = wall_ns;
  if (mid_wall_ns == 0 && wall_ns - moved_wall_ns >= kClockPaceWindowNs / 2) {
    mid_wall_ns = wall_ns;
    mid_clock_ns = clock_ns_now;
  }
  if (looks.size() < kMaxLooks) {
    looks.emplace_back(clock_ns_now, wall_ns);
  } else {
    looks.back() = {clock_ns_now, wall_ns};
  }
  // Until the window closes: as far as the looks go, the clock ran over the
  // gap at the fastest pace they show across it (for a node that judges at
  // once rather than waiting while Undated).
  provisional = std::max(provisional, static_cast<double>(clock_ns_now - clock_ns) /
                                          static_cast<double>(wall_ns - from_wall_ns));
}

void ClockHistory::Stall::Conclude() {
  measured = true;
  pace = 0.0;
  if (moved_wall_ns == 0 || looks.empty() || to_wall_ns <= from_wall_ns) return;  // it gained nothing
  // The clock's own pace: the faster of the one before the gap and the one
  // the looks of the second half of the window show (a catch-up after the
  // gap is over by then; a clock that stands then explains nothing). What it
  // explains of a reading since the gap ended was not passed during the gap.
  own = pace_before;
  const auto& last = looks.back();
  if (mid_wall_ns != 0 && last.second > mid_wall_ns) {
    own = std::max(own, static_cast<double>(last.first - mid_clock_ns) / static_cast<double>(last.second - mid_wall_ns));
  }
  double end = floor_clock_ns;
  for (const auto& look : looks) {
    end = std::max(end, static_cast<double>(look.first) - own * static_cast<double>(look.second - to_wall_ns));
  }
  pace = (end - static_cast<double>(clock_ns)) / static_cast<double>(to_wall_ns - from_wall_ns);
}

std::uint64_t ClockHistory::MovingSince(std::uint64_t t_ns, std::uint64_t wall_now_ns) const {
  const std::uint64_t reached = ReachedAt(t_ns, wall_now_ns);
  if (reached >= wall_now_ns) return 0;
  // The clock stood still at t only from the first reading at or after t:
  // before it, it was still on its way there.
  const auto it = std::lower_bound(readings_.begin(), readings_.end(), t_ns,
                                   [](const Reading& r, std::uint64_t t) { return r.clock_ns < t; });
  const std::uint64_t stood = it != readings_.end() ? stood_ns_ - it->stood_ns : 0;
  const std::uint64_t age = wall_now_ns - reached;
  return age > stood ? age - stood : 0;
}

void StaleRule::Look(std::uint64_t clock_ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  history_.Look(clock_ns, MonotonicNowNs());
}

bool StaleRule::Stale(std::uint64_t t_ns, std::uint64_t clock_ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t wall_ns = MonotonicNowNs();
  history_.Look(clock_ns, wall_ns);
  return history_.MovingSince(t_ns, wall_ns) > kStaleAfterWallNs;
}

}  // namespace ros_ad
}  // namespace orvanta
