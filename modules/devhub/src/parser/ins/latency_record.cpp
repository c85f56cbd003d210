#include "parser/ins/latency_record.h"

namespace orvanta {
namespace sensor {

namespace {

std::int64_t WrappingAdd(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

std::int64_t WrappingSub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

DelayFigures Figures(std::uint64_t count, std::int64_t min, std::int64_t max, std::int64_t sum,
                     std::int64_t previous_sum) {
  DelayFigures figures;
  if (count == 0) {
    figures.min_us = 0.0;
    figures.max_us = 0.0;
  } else {
    figures.min_us = static_cast<double>(min) / 1000.0;
    figures.max_us = static_cast<double>(max) / 1000.0;
  }
  // 0/0 gives the NaN that marks an interval without messages.
  figures.mean_us = static_cast<double>(WrappingSub(sum, previous_sum)) / static_cast<double>(count) / 1000.0;
  return figures;
}

}  // namespace

void LatencyOfKind::Add(std::int64_t parse_delay, std::int64_t transport_delay) {
  ++count;
  parse_sum = WrappingAdd(parse_sum, parse_delay);
  transport_sum = WrappingAdd(transport_sum, transport_delay);
  if (transport_delay > transport_max) transport_max = transport_delay;
  if (transport_delay < transport_min) transport_min = transport_delay;
  if (parse_delay > parse_max) parse_max = parse_delay;
  if (parse_delay < parse_min) parse_min = parse_delay;
}

void LatencyOfKind::ResetExtremes() {
  parse_min = kLatencyExtremeStart;
  parse_max = -kLatencyExtremeStart;
  transport_min = kLatencyExtremeStart;
  transport_max = -kLatencyExtremeStart;
}

void InsLatencyStatistics::ResetExtremes() {
  ins.ResetExtremes();
  gnss.ResetExtremes();
  imu.ResetExtremes();
}

LatencyRecord MakeLatencyRecord(std::uint64_t written_ns, const InsLatencyStatistics& now,
                                const InsLatencyStatistics& previous) {
  LatencyRecord record{};
  record.written_ns = written_ns;
  record.decoded_frames = WrappingSub(now.decoded_frames, previous.decoded_frames);
  record.rejected_frames = WrappingSub(now.rejected_frames, previous.rejected_frames);
  record.ins_parse_sum_ns = now.ins.parse_sum;
  record.ins_count = now.ins.count;
  record.imu_parse_sum_ns = now.imu.parse_sum;
  record.imu_count = now.imu.count;
  record.gnss_parse_sum_ns = now.gnss.parse_sum;
  record.gnss_count = now.gnss.count;

  const auto parse = [](const LatencyOfKind& kind, const LatencyOfKind& before) {
    return Figures(kind.count - before.count, kind.parse_min, kind.parse_max, kind.parse_sum, before.parse_sum);
  };
  const auto transport = [](const LatencyOfKind& kind, const LatencyOfKind& before) {
    return Figures(kind.count - before.count, kind.transport_min, kind.transport_max, kind.transport_sum,
                   before.transport_sum);
  };
  record.ins_parse = parse(now.ins, previous.ins);
  record.imu_parse = parse(now.imu, previous.imu);
  record.gnss_parse = parse(now.gnss, previous.gnss);
  record.ins_transport = transport(now.ins, previous.ins);
  record.imu_transport = transport(now.imu, previous.imu);
  record.gnss_transport = transport(now.gnss, previous.gnss);
  return record;
}

}  // namespace sensor
}  // namespace orvanta
