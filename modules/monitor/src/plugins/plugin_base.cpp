#include "manager/plugin_base.h"

#include <utility>

#include "groundwork/log.h"

namespace orvanta {
namespace monitor {

PluginBase::PluginBase(std::string name, const std::uint64_t& interval_ns)
    : name_(std::move(name)), id_(str_hash(name_.c_str(), 0)), interval_ns_(interval_ns) {}

void PluginBase::tick(const std::uint64_t& now) {
  if (next_tick_ns_ > now) return;
  ++round_;
  // One counter over all plugins paces the round line: the first due tick of
  // the process and every hundredth after it. Only touched under the
  // manager's mutex.
  static std::uint32_t due_ticks = 0;
  due_ticks = due_ticks % 100u + 1u;
  if (due_ticks == 1u) {
    ORV_INFO("PLUGIN_BASE") << name_ << " is running round #" << round_;
  }
  next_tick_ns_ = now + interval_ns_;
  run_once(now);
}

}  // namespace monitor
}  // namespace orvanta
