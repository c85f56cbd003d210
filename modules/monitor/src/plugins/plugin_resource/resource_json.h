// JSON form of the resource records, for cereal's JSON output archive. Task
// states are written as their text.
#pragma once

#include <cereal/archives/json.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include <string>
#include <vector>

#include "plugins/plugin_resource/resource_function.h"

namespace orvanta {
namespace monitor {

struct ResourceSummary {
  CPUInfo cpu;
  MemoryInfo memory;
  std::vector<DiskInfo> disks;
  std::vector<NetInfo> networks;
  std::vector<ProcessInfo> processes;
};

template <class Archive>
void serialize(Archive& ar, CPUInfo& info) {
  ar(cereal::make_nvp("name", info.name), cereal::make_nvp("usage", info.usage),
     cereal::make_nvp("io_wait_rate", info.io_wait_rate), cereal::make_nvp("temperature", info.temperature));
}

template <class Archive>
void serialize(Archive& ar, MemoryInfo& info) {
  ar(cereal::make_nvp("total_mb", info.total_mb), cereal::make_nvp("free_mb", info.free_mb),
     cereal::make_nvp("available_mb", info.available_mb), cereal::make_nvp("cache_mb", info.cache_mb),
     cereal::make_nvp("dirty_mb", info.dirty_mb));
}

template <class Archive>
void serialize(Archive& ar, DiskInfo& info) {
  ar(cereal::make_nvp("device_name", info.device_name), cereal::make_nvp("available_gb", info.available_gb),
     cereal::make_nvp("overall_load", info.overall_load), cereal::make_nvp("read_speed", info.read_speed),
     cereal::make_nvp("write_speed", info.write_speed));
}

template <class Archive>
void serialize(Archive& ar, NetInfo& info) {
  ar(cereal::make_nvp("name", info.name), cereal::make_nvp("recv_rate", info.recv_rate),
     cereal::make_nvp("send_rate", info.send_rate));
}

template <class Archive>
void serialize(Archive& ar, ProcessInfo& info) {
  ar(cereal::make_nvp("name", info.name), cereal::make_nvp("pid", info.pid),
     cereal::make_nvp("task_state", std::string(TaskStateText(info.task_state))), cereal::make_nvp("cpu_usage", info.cpu_usage),
     cereal::make_nvp("memory_usage", info.memory_usage));
}

template <class Archive>
void serialize(Archive& ar, ResourceSummary& summary) {
  ar(cereal::make_nvp("cpu", summary.cpu), cereal::make_nvp("memory", summary.memory),
     cereal::make_nvp("disks", summary.disks), cereal::make_nvp("networks", summary.networks),
     cereal::make_nvp("processes", summary.processes));
}

}  // namespace monitor
}  // namespace orvanta
