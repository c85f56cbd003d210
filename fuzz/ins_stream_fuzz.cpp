// The Novatel binary-log parser over a byte stream cut into chunks of any
// length: the first input byte seeds the cut points, the rest is the stream.
// The same stream fed whole and fed in chunks must give the same records in
// the same order.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devhub/parser/ins/parser_novatel.h"
#include "fuzz_support.h"

namespace {

using orvanta::sensor::BufferConfig;
using orvanta::sensor::DataBuffer;
using orvanta::sensor::DataBufferNode;
using orvanta::sensor::DataConfig;
using orvanta::sensor::RawData;

// Longest stream accepted per input, and also the data size configured for each buffer node, so
// that the whole stream fits in a single node.
constexpr std::uint32_t kChunkCapacity = 65536;

// Logs the raw bytes, so the comparison is bit for bit: equal NaN patterns match, while 0.0 and
// -0.0 differ. Pass single fields, not whole structs, whose padding bytes could differ between
// equal records.
template <class T>
void Append(std::string* log, const T& value) {
  log->append(reinterpret_cast<const char*>(&value), sizeof(value));
}

/// The parser with every decoded record appended, field by field, to `log`.
class Recorder {
 public:
  // The parser is built from the buffer, so buffer_ has to stay declared before parser_. The
  // callbacks capture this, which ties them to the address of this object: a copied or moved
  // Recorder would still log into the old one.
  Recorder() : buffer_(MakeBuffer()), parser_(buffer_, false) {
    parser_.setInsCallback([this](const orvanta::Ins& r, unsigned long const&) {
      // The letter marks the record type, so that a change in the order of different records shows
      // up too. The second callback argument is not logged.
      log_ += 'I';
      for (double v : {r.time, r.lon, r.lat, r.height, r.roll, r.pitch, r.azimuth, r.ve, r.vn, r.vu}) Append(&log_, v);
      Append(&log_, r.status);
    });
    parser_.setImuCallback([this](const orvanta::Imu& r, unsigned long const&) {
      log_ += 'M';
      for (double v : {r.time, r.acc_x, r.acc_y, r.acc_z, r.gyro_x, r.gyro_y, r.gyro_z}) Append(&log_, v);
      Append(&log_, r.status);
    });
    parser_.setGnssCallback([this](const orvanta::Gnss& r, unsigned long const&) {
      log_ += 'G';
      for (double v : {r.time, r.lon, r.lat, r.height, r.lon_sd, r.lat_sd, r.height_sd, r.ve, r.vn, r.vu, r.ve_sd,
                       r.vn_sd, r.vu_sd}) {
        Append(&log_, v);
      }
      Append(&log_, r.status);
      Append(&log_, r.satellites);
    });
    parser_.setDualAntennaHeadingCallback([this](const orvanta::DualAntennaHeading& r, unsigned long const&) {
      log_ += 'H';
      Append(&log_, r.time);
      for (float v : {r.heading, r.heading_sd, r.pitch, r.pitch_sd}) Append(&log_, v);
      Append(&log_, r.status);
    });
  }

  // Fills one producer node and hands it directly to the parser on the same thread. The size must
  // not exceed kChunkCapacity; nothing checks it here.
  void Feed(const std::uint8_t* data, std::size_t size, std::uint64_t stamp) {
    std::shared_ptr<DataBufferNode<RawData>> node;
    if (buffer_->GetProducerPtr(&node) != 0 || !node) std::abort();
    if (size > 0) std::memcpy(node->data->data, data, size);
    node->data->size = static_cast<std::uint32_t>(size);
    node->data->timestamp = stamp;
    parser_.ParseRawData(node);
  }

  const std::string& log() const { return log_; }

 private:
  static std::shared_ptr<DataBuffer<RawData>> MakeBuffer() {
    BufferConfig<RawData> config;
    config.buffer_size = 4;
    config.max_consumers = 1;
    DataConfig<RawData> data_config;
    data_config.data_size = kChunkCapacity;
    return std::make_shared<DataBuffer<RawData>>(config, data_config, true);
  }

  std::shared_ptr<DataBuffer<RawData>> buffer_;
  orvanta::sensor::ParserNovatel parser_;
  std::string log_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvanta::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no seed byte, and testing for it first keeps size - 1 from wrapping around.
  if (size < 1 || size - 1 > kChunkCapacity) return 0;
  std::uint32_t seed = data[0];
  const std::uint8_t* stream = data + 1;
  const std::size_t length = size - 1;

  Recorder whole;
  whole.Feed(stream, length, 1);

  Recorder chunked;
  std::size_t offset = 0;
  std::uint64_t stamp = 1;
  while (offset < length) {
    // The cuts depend only on the first input byte, so a failing input fails again in the same
    // way. Unsigned overflow wraps by definition. The upper 16 bits give a length of 1 to 97: seed
    // 0 becomes 12345, whose upper half is 0, so the first chunk is 1 byte; seed 1 gives 16838,
    // and 16838 % 97 = 57 makes it 58 bytes.
    seed = seed * 1103515245u + 12345u;
    const std::size_t chunk = 1 + (seed >> 16) % 97;
    const std::size_t n = chunk < length - offset ? chunk : length - offset;
    // Stamps rise from 2 here while the whole stream carries 1, so a logged field that depended on
    // the stamp would make the logs differ.
    chunked.Feed(stream + offset, n, ++stamp);
    offset += n;
  }
  // The loop does not run for an empty stream, so one empty node is fed to match what the other
  // recorder received.
  if (length == 0) chunked.Feed(stream, 0, 1);

  if (whole.log() != chunked.log()) {
    std::fprintf(stderr, "records differ: %zu bytes whole, %zu bytes in chunks\n", whole.log().size(),
                 chunked.log().size());
    std::abort();
  }
  return 0;
}
