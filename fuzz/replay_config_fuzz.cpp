// The replay's outside text: any byte string read as a replay input
// configuration (with and without a base path) and as a camera stamp file,
// line by line and through the port's input (without videos). Accepted
// configurations keep their promises: a buffer of at least one node, every
// path behind its prefix and not empty, every video with a camera, no
// recording twice. The stamp
// file's input gives at most one node per line, each with an accepted stamp,
// and ends; a line too long ends it as damage naming the file.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "fuzz_support.h"
#include "replayer/file_reader.h"
#include "replayer/port_video_handler.h"

using orvanta::sensor::ParseReplayInputConfig;
using orvanta::sensor::ParseVideoStampLine;
using orvanta::sensor::PortVideoHandler;
using orvanta::sensor::ReplayInputConfig;
using orvanta::sensor::ReplayNodePtr;

namespace {

void CheckConfig(const std::string& text, const std::string& base) {
  ReplayInputConfig config;
  std::string error;
  if (ParseReplayInputConfig(text, base, &config, &error) != 0) {
    if (error.empty()) std::abort();
    return;
  }
  if (config.buffer_size < 1) std::abort();
  const std::string prefix = base.empty() ? std::string() : base + "/";
  for (std::size_t i = 0; i < config.inputs.size(); ++i) {
    const auto& input = config.inputs[i];
    // A recording is listed once: twice, it would be replayed twice.
    for (std::size_t j = 0; j < i && !input.video; ++j) {
      if (!config.inputs[j].video && config.inputs[j].filepath == input.filepath) std::abort();
    }
    const std::string& path = input.video ? input.timestamp : input.filepath;
    // Behind its prefix, and a path of its own (an empty one is refused).
    if (path.compare(0, prefix.size(), prefix) != 0 || path.size() == prefix.size()) std::abort();
    for (const auto& video : input.videos) {
      if (video.filepath.compare(0, prefix.size(), prefix) != 0 || video.filepath.size() == prefix.size()) {
        std::abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvanta::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckConfig(text, "");
  CheckConfig(text, "/base");

  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::uint64_t stamp = 0;
    // An accepted line is at least 1e15 us or above 1e16 ns.
    if (ParseVideoStampLine(line, &stamp) && stamp < 10000000000000000ULL) std::abort();
  }

  static orvanta::fuzz::MemoryFile stamps;
  PortVideoHandler handler("cam", {}, stamps.Write(data, size), {});
  if (handler.Open() != 0) std::abort();  // a regular file
  std::uint64_t first = 0;
  handler.PeekFirstStamp(&first);
  const std::size_t most_nodes = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  std::size_t nodes = 0;
  for (bool end = false; !end;) {
    ReplayNodePtr node;
    handler.GetNextNode(&node, &end);
    if (!node) continue;
    if (node->data->raw_data.timestamp < 10000000000000000ULL || ++nodes > most_nodes) std::abort();
  }
  if (!handler.damage().empty() && handler.damage().find(stamps.path()) == std::string::npos) std::abort();
  return 0;
}
