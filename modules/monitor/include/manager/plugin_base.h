// Base of every monitoring plugin: a named unit of work with its own interval.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "buffer/buffer.h"
#include "manager/monitor_summary.h"

namespace orvanta {
namespace monitor {

/// Hash of the NUL-terminated string `s` from index `i` on: 5381 for the end,
/// else hash(rest) * 33 XOR the byte taken as a signed char widened to 32
/// bits, modulo 2^32. Computed from the last byte back to the first.
inline std::uint32_t str_hash(const char* s, std::uint32_t i) {
  const char* begin = s + i;
  const char* end = begin;
  while (*end != '\0') ++end;
  std::uint32_t h = 5381u;
  while (end != begin) {
    --end;
    const std::int32_t c = static_cast<signed char>(*end);
    h = (h * 33u) ^ static_cast<std::uint32_t>(c);
  }
  return h;
}

class PluginBase {
 public:
  /// `interval_ns`: time between rounds. The id is str_hash(name, 0).
  PluginBase(std::string name, const std::uint64_t& interval_ns);
  virtual ~PluginBase() = default;
  PluginBase(const PluginBase&) = delete;
  PluginBase& operator=(const PluginBase&) = delete;

  /// Topics the plugin reads; asked once, at registration.
  virtual std::vector<std::string> watch_topics() = 0;
  /// One round of work at `now` (nanoseconds).
  virtual void run_once(const std::uint64_t& now) = 0;
  /// The plugin's client of the manager's buffer; handed over once.
  virtual void set_buffer(const std::shared_ptr<BufferClient>& client) = 0;
  /// Fills `summary` and returns true when there is something new to report.
  virtual bool get_summary(MonitorSummary* summary) = 0;

  /// Runs a round when `now` has reached the next due time; the next round is
  /// then due `interval_ns` after this `now`.
  void tick(const std::uint64_t& now);

  const std::string& name() const { return name_; }
  std::uint32_t id() const { return id_; }
  std::uint32_t round() const { return round_; }

 private:
  std::string name_;
  std::uint32_t id_;
  std::uint32_t round_ = 0;
  std::uint64_t interval_ns_;
  std::uint64_t next_tick_ns_ = 0;
};

}  // namespace monitor
}  // namespace orvanta
