// Throughput of the Novatel framing and decoding: a mixed stream of INSPVA,
// RAWIMUX, BESTGNSSPOS, BESTGNSSVEL and DUALANTENNAHEADING logs handed to the
// parser in chunks of 1, 64 and 4096 bytes. Reference: Boost.CRC's
// table-driven CRC-32 of the same stream, the least work any framing that
// checks every frame must do; the ratio line compares the parser with it.
#include <benchmark/benchmark.h>

#include <boost/crc.hpp>

#include <algorithm>
#include <memory>
#include <vector>

#include "devhub/parser/ins/parser_novatel.h"
#include "devhub/testing/novatel_frames.h"
#include "groundwork/log.h"
#include "groundwork/testing/bench_ratio.h"

namespace {

using orvanta::sensor::ParserNovatel;

// Times the Novatel parser on a prepared byte stream and, as a reference, a CRC over the same
// frames. MixedStream builds identical bytes for both sides, and BenchParser makes HandleChunk
// callable so that chunks go straight in. MakeBuffer only supplies the data buffer that the
// parser's constructor takes; the benchmark itself puts nothing into it. The reference first
// checks its CRC against the one stored in each frame, and only then starts timing.
std::shared_ptr<orvanta::sensor::DataBuffer<orvanta::sensor::RawData>> MakeBuffer() {
  orvanta::sensor::BufferConfig<orvanta::sensor::RawData> buffer_config;
  buffer_config.buffer_size = 16;
  buffer_config.max_consumers = 1;
  buffer_config.drop_policy = orvanta::sensor::DropSlow<orvanta::sensor::RawData>;
  orvanta::sensor::DataConfig<orvanta::sensor::RawData> data_config;
  data_config.data_size = 4096;
  return std::make_shared<orvanta::sensor::DataBuffer<orvanta::sensor::RawData>>(buffer_config, data_config, true);
}

class BenchParser : public ParserNovatel {
 public:
  BenchParser() : ParserNovatel(MakeBuffer(), false) {}
  using ParserNovatel::HandleChunk;
};

// Makes 200 rounds of six frames, 1200 in all, with RAWIMUX twice per round. The header's i * 10
// is the same time as seconds in thousandths: round 150 has 1.5 and 1500.
std::vector<std::uint8_t> MixedStream() {
  using namespace orvanta::sensor::novatel;  // NOLINT
  std::vector<std::uint8_t> stream;
  for (std::uint32_t i = 0; i < 200; ++i) {
    orvanta::testing::InspvaFields ins;
    ins.seconds = i * 0.01;
    orvanta::testing::RawimuxFields imu;
    imu.seconds = i * 0.01;
    imu.x_acc = static_cast<std::int32_t>(i);
    const orvanta::testing::HeaderFields header{2000, i * 10};
    for (const auto& frame : {orvanta::testing::Frame(INSPVA, orvanta::testing::InspvaBody(ins)),
                              orvanta::testing::Frame(RAWIMUX, orvanta::testing::RawimuxBody(imu)),
                              orvanta::testing::Frame(RAWIMUX, orvanta::testing::RawimuxBody(imu)),
                              orvanta::testing::Frame(BESTGNSSPOS, orvanta::testing::BestGnssPosBody({}), header),
                              orvanta::testing::Frame(BESTGNSSVEL, orvanta::testing::BestGnssVelBody({}), header),
                              orvanta::testing::Frame(DUALANTENNAHEADING, orvanta::testing::HeadingBody({}), header)}) {
      stream.insert(stream.end(), frame.begin(), frame.end());
    }
  }
  return stream;
}

void BM_NovatelFramingAndDecoding(benchmark::State& state) {
  // Log output would otherwise be timed along with the parsing.
  orvanta::LogManager::Instance()->set_level(orvanta::kLogOff);
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> stream = MixedStream();
  // One parser serves all iterations. The stream ends on a frame boundary, so each pass starts
  // with a whole frame and no leftover bytes of the previous one.
  BenchParser parser;
  parser.setGnssCallback([](const orvanta::Gnss&, const unsigned long&) {});
  parser.setInsCallback([](const orvanta::Ins&, const unsigned long&) {});
  parser.setImuCallback([](const orvanta::Imu&, const unsigned long&) {});
  std::uint64_t stamp = 0;
  for (auto _ : state) {
    for (std::size_t offset = 0; offset < stream.size(); offset += chunk) {
      // The last chunk is shorter when the stream's length is not a multiple of the chunk size.
      const std::size_t n = std::min(chunk, stream.size() - offset);
      parser.HandleChunk(stream.data() + offset, n, ++stamp);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_NovatelFramingAndDecoding)->Arg(1)->Arg(64)->Arg(4096)->Unit(benchmark::kMicrosecond);

// The same stream through boost::crc_optimal with the frames' CRC parameters
// (reflected 0x04C11DB7, initial value 0, no final XOR), frame by frame.
void BM_ReferenceBoostCrcOfEveryFrame(benchmark::State& state) {
  const std::vector<std::uint8_t> stream = MixedStream();
  std::vector<std::pair<std::size_t, std::size_t>> frames;  // offset, length without the CRC
  // Walks the frames by their own length field: a 28-byte header with the body length in bytes 8
  // and 9, low byte first, then the body and a 4-byte CRC. A body of 100 bytes gives a length of
  // 128 and puts the next frame 132 bytes on. The loop condition keeps the length bytes within the
  // stream.
  for (std::size_t offset = 0; offset + 28 <= stream.size();) {
    const std::size_t body = stream[offset + 8] | static_cast<std::size_t>(stream[offset + 9]) << 8;
    frames.emplace_back(offset, 28 + body);
    offset += 28 + body + 4;
  }
  for (const auto& [offset, length] : frames) {  // the reference computes the frames' own CRC
    boost::crc_optimal<32, 0x04C11DB7, 0, 0, true, true> crc;
    crc.process_bytes(stream.data() + offset, length);
    const std::uint8_t* stored = stream.data() + offset + length;
    // The top byte is widened to unsigned before the shift, since a value of 128 or more would
    // reach the sign bit of an int; the cast also makes the whole comparison unsigned.
    if (crc.checksum() != (stored[0] | stored[1] << 8 | stored[2] << 16 | static_cast<std::uint32_t>(stored[3]) << 24)) {
      state.SkipWithError("reference CRC differs from the frame's");
      return;
    }
  }
  std::uint32_t sink = 0;
  for (auto _ : state) {
    for (const auto& [offset, length] : frames) {
      // A fresh object per frame restarts the CRC at its initial value of 0.
      boost::crc_optimal<32, 0x04C11DB7, 0, 0, true, true> crc;
      crc.process_bytes(stream.data() + offset, length);
      sink ^= crc.checksum();
    }
    benchmark::DoNotOptimize(sink);
  }
  // Counts the whole stream, including the 4 CRC bytes per frame that are not fed to the CRC, so
  // that the rate has the same basis as the parser's.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ReferenceBoostCrcOfEveryFrame)->Unit(benchmark::kMicrosecond);
ORVANTA_BENCH_RATIO("BM_NovatelFramingAndDecoding/4096", "BM_ReferenceBoostCrcOfEveryFrame");
ORVANTA_BENCH_RATIO("BM_NovatelFramingAndDecoding/64", "BM_ReferenceBoostCrcOfEveryFrame");

}  // namespace

