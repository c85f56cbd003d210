// libFuzzer harness: a whole replay from a fuzzed record file (and, when the
// input asks, its ".sec_index") through the file reader and the dispatcher,
// paced by an instant clock, with the replay options a user can choose:
// start second, duration, time smoothing and rate.
//
// Input: byte 0 selects the options (bit 0: write an index; bits 1-3: the
// start second; bit 4: fillers every 250 ms; bit 5: a 2 s duration; bits 6-7:
// rate 1, 0.1, 2 or 10); bytes 1-2 (little-endian) split the rest into the
// record file and the index file, as in record_reader_fuzz.
//
// The replay must end by itself without a crash, and keep its promises on
// any file: no recorded gap longer than kMaxPacedGapNs is waited out, fillers
// bridge only the gaps that are paced (so their count stays bounded), replay
// time never goes back at a filler, and a replay that stops on a damaged file
// says which file. The senders' channels carry the file's topic names, so the
// harness runs with a /dev/shm of its own (a private mount), where they meet
// no other process's channels; without one the senders are left out.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devhub/replayer/replay_types.h"
#include "devhub/replayer/replayer.h"
#include "fuzz_support.h"
#include "replayer/dispatcher.h"
#include "replayer/file_reader.h"

namespace {

using orvanta::sensor::kMaxPacedGapNs;

bool g_private_shm = false;

bool WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (size > 0) out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

/// Mounts an empty tmpfs over /dev/shm in a mount namespace of this process
/// alone (through a user namespace when not running as root).
bool MountPrivateShm() {
  if (::unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    const std::string uid_map = "0 " + std::to_string(uid) + " 1";
    const std::string gid_map = "0 " + std::to_string(gid) + " 1";
    WriteText("/proc/self/setgroups", "deny");
    if (!WriteText("/proc/self/uid_map", uid_map) || !WriteText("/proc/self/gid_map", gid_map)) return false;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return ::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
}

/// Moves to each target at once: the replay runs as fast as it can while
/// every wait it would have made is still measured.
class InstantClock : public orvanta::sensor::PacingClock {
 public:
  std::uint64_t NowNs() override { return now_; }
  void SleepUntil(std::uint64_t target, const std::function<void(std::uint64_t)>& /*wait*/) override {
    if (target > now_) now_ = target;
  }

 private:
  std::uint64_t now_ = 1;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_private_shm = MountPrivateShm();
  if (!g_private_shm) {
    std::fprintf(stderr, "replay_pipeline_fuzz: no private /dev/shm here; replaying without senders\n");
  }
  orvanta::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t mode = data[0];
  const std::size_t split = static_cast<std::size_t>(data[1]) | (static_cast<std::size_t>(data[2]) << 8);
  data += 3;
  size -= 3;
  const std::size_t record_size = split < size ? split : size;

  const std::string folder = orvanta::fuzz::ScratchFolder("replay_pipeline_fuzz");
  const std::string path = folder + "/input.rec";
  const std::string index = path + ".sec_index";
  const std::string config = folder + "/replay.json";
  if (!WriteFile(path, data, record_size)) return 0;
  if (mode & 1) {
    if (!WriteFile(index, data + record_size, size - record_size)) return 0;
  } else {
    ::unlink(index.c_str());
  }
  if (!WriteText(config, "{\"input_config\": {\"inputs\": [{\"filepath\": \"" + path + "\"}]}}")) return 0;

  const std::uint32_t start_sec = (mode >> 1) & 7;
  const std::uint64_t smooth_ns = (mode & 0x10) != 0 ? 250000000ULL : 0;
  const std::uint32_t duration_sec = (mode & 0x20) != 0 ? 2 : 0;
  const float rates[] = {1.0f, 0.1f, 2.0f, 10.0f};
  const float rate = rates[(mode >> 6) & 3];

  orvanta::sensor::FileReader reader(config, "", start_sec, duration_sec, smooth_ns);
  if (reader.Open() != 0) return 0;
  std::vector<orvanta::Any> attrs;
  std::shared_ptr<orvanta::sensor::DataBuffer<orvanta::sensor::TopicRawData>> buffer;
  if (reader.GetTopicAttr(&attrs) != 0 || reader.GetBufferPtr(&buffer) != 0) std::abort();
  if (!g_private_shm) attrs.clear();

  // A sender queue of 0 drops every node at once: nothing waits for a reader.
  orvanta::sensor::Dispatcher dispatcher(buffer, attrs, 0, 0, rate, true);
  std::set<std::string> topics;
  for (const orvanta::Any& attr : attrs) {
    if (const auto* rec = orvanta::AnyCast<orvanta::sensor::RecTopicAttr>(attr)) topics.insert(rec->name);
  }
  // Every node reaches the callback when every topic has its sender.
  const bool all_reported = !topics.empty() && dispatcher.sender_count() == topics.size();
  auto clock = std::make_shared<InstantClock>();
  dispatcher.set_pacing_clock(clock);

  // The longest wait one node may cause, with a nanosecond of rounding.
  const double longest_wait = static_cast<double>(kMaxPacedGapNs) / static_cast<double>(rate) + 1.0;
  // Fillers bridge only paced gaps, from the replay time on: at most
  // kMaxPacedGapNs / step of them after each entry of the file.
  const std::uint64_t most_fillers = smooth_ns == 0 ? 0 : (record_size / 13 + 2) * (kMaxPacedGapNs / smooth_ns);
  std::uint64_t last_at = 0;
  std::uint64_t previous_stamp = 0;
  std::uint64_t fillers = 0;
  dispatcher.SetSendCallback([&](const std::uint64_t& stamp, const std::string& topic) {
    const std::uint64_t at = clock->NowNs();
    if (last_at != 0 && static_cast<double>(at - last_at) > longest_wait) std::abort();  // a long gap waited out
    last_at = at;
    if (topic == orvanta::sensor::kReplayFillerTopic) {
      if (++fillers > most_fillers) std::abort();
      // A filler stands for a moment after the node before it: a stamp that
      // went back does not bring fillers over time already played.
      if (all_reported && previous_stamp != 0 && stamp <= previous_stamp) std::abort();
    }
    previous_stamp = stamp;
  });

  if (reader.Start() != 0 || dispatcher.Start() != 0) std::abort();
  // The replay ends by itself with the stop node (libFuzzer's time-out
  // catches a replay that does not).
  while (dispatcher.running()) std::this_thread::sleep_for(std::chrono::microseconds(50));
  reader.Stop();
  dispatcher.Stop();
  reader.Join();
  dispatcher.Join();

  for (const std::string& line : reader.damage()) {
    if (line.find(path) == std::string::npos || line.find(" at byte ") == std::string::npos) std::abort();
  }
  return 0;
}
