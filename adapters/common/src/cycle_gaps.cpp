#include "ros_common/cycle_gaps.h"

namespace orvanta {
namespace ros_ad {

bool CycleGaps::OnGrid(std::uint64_t step_ns) const {
  const std::uint64_t periods = (step_ns + period_ns_ / 2) / period_ns_;
  const std::uint64_t whole = periods * period_ns_;
  // An eighth of a period, and more over a long step: the period is measured
  // from the recording's own steps, to about a part in a thousand, and that
  // error adds up over every period of the step.
  return 8 * (step_ns > whole ? step_ns - whole : whole - step_ns) <= period_ns_ + periods * period_ns_ / 128;
}

std::uint64_t CycleGaps::MissingIn(std::uint64_t step_ns) const {
  const std::uint64_t periods = (step_ns + period_ns_ / 2) / period_ns_;
  return periods > 1 ? periods - 1 : 0;
}

std::uint64_t CycleGaps::Next(std::uint64_t stamp_ns, bool stale, bool stalled) {
  if (!has_last_ || stamp_ns <= last_ns_) {
    // The first item, or a replay played again (or a stamp repeated by a
    // late frame): nothing to measure a step from.
    if (has_last_ && stamp_ns < last_ns_) *this = CycleGaps(silence_ns_);
    has_last_ = true;
    last_ns_ = stamp_ns;
    last_stale_ = stale;
    return 0;
  }
  const std::uint64_t step = stamp_ns - last_ns_;
  // Behind the replay over this step: after a stale item, or across a stall
  // of the node.
  const bool after_stale = last_stale_ || stalled;
  last_ns_ = stamp_ns;
  last_stale_ = stale;
  if (period_ns_ != 0) {
    // A step longer than the silence bound after an item that went out, the
    // node keeping up, is the device falling silent (the canbus node says it
    // as the report timeout), not a loss.
    if (silence_ns_ != 0 && step > silence_ns_ && !after_stale) return 0;
    if (2 * step >= period_ns_ && OnGrid(step)) {
      const std::uint64_t missing = MissingIn(step);
      // A step of one period refines the period: the steps it was learnt from
      // may all lie to one side of it (jitter, a first step cut short).
      if (missing == 0) {
        period_ns_ = step > period_ns_ ? period_ns_ + (step - period_ns_) / 16 : period_ns_ - (period_ns_ - step) / 16;
      }
      return missing;
    }
    // Off the cycle: stamps of no steady cycle (a recording that stamps
    // each frame when received) or another recording's; learn it anew.
    period_ns_ = 0;
    candidate_ns_ = step;
    agreeing_sum_ns_ = step;
    agreeing_ = 1;
    return 0;
  }
  if (candidate_ns_ != 0 && 8 * (step > candidate_ns_ ? step - candidate_ns_ : candidate_ns_ - step) <= candidate_ns_) {
    // The candidate is the mean of the steps that agreed so far.
    ++agreeing_;
    agreeing_sum_ns_ += step;
    candidate_ns_ = agreeing_sum_ns_ / static_cast<std::uint64_t>(agreeing_);
  } else {
    // Behind the replay (a stale item or a stall came before) until the cycle is
    // known: the steps that broke the agreement meanwhile are losses too.
    behind_ = behind_ || after_stale;
    if (behind_) pending_.push_back(step);
    candidate_ns_ = step;
    agreeing_sum_ns_ = step;
    agreeing_ = 1;
  }
  if (agreeing_ < kAgreeingSteps) return 0;
  period_ns_ = candidate_ns_;
  std::uint64_t missing = 0;
  for (const std::uint64_t pending : pending_) {
    if (OnGrid(pending)) missing += MissingIn(pending);
  }
  pending_.clear();
  behind_ = false;
  return missing;
}

}  // namespace ros_ad
}  // namespace orvanta
