// The three radar models over a sequence of received CAN frames, then a send
// of fuzzed vehicle motion and (Delphi ESR) mounting configuration.
// Input: model selector, sensor id, then per frame 2 bytes id (11 bits), 1
// byte length (0..15, lengths above 8 are damaged frames) and 8 data bytes;
// the trailing bytes become the motion and configuration values.
#include <cstdint>
#include <cstring>
#include <memory>

#include "devhub/parser/radar/radar_objects.h"
#include "fuzz_support.h"
#include "parser/radar/continental_x08_radar_parser.h"
#include "parser/radar/delphi_esr_radar_parser.h"
#include "parser/radar/delphi_srr_radar_parser.h"

namespace {

using namespace orvanta;
using namespace orvanta::sensor;

class NullCanDriver : public DriverBase<CanFrame> {
 public:
  adStatus_t set_callback(GetFunc, ReturnFunc) override { return AD_STATUS_SUCCESS; }
  adStatus_t Start() override { return AD_STATUS_SUCCESS; }
  adStatus_t Stop() override { return AD_STATUS_SUCCESS; }
  adStatus_t Join() override { return AD_STATUS_SUCCESS; }
  adStatus_t Send(const CanFrame& frame) override {
    if (frame.len > 8) std::abort();  // a model must never build a frame it cannot send
    return AD_STATUS_SUCCESS;
  }
};

/// A model whose completed cycles can be counted, so Receive is called only
/// when it will not wait.
template <class Model>
class Exposed : public Model {
 public:
  using BaseRadarParser::queued_lists;
};

template <class Model>
void Run(orvanta::fuzz::ByteReader& in, std::uint8_t sensor_id) {
  BufferConfig<CanFrame> config;
  config.buffer_size = 4;
  config.max_consumers = 1;
  auto buffer = std::make_shared<DataBuffer<CanFrame>>(config, DataConfig<CanFrame>{}, true);
  auto driver = std::make_shared<NullCanDriver>();
  Exposed<Model> parser;
  RadarProperty property;
  property.radar_type = kParserToRadarType.at(parser.Name());
  property.sensor_id = sensor_id;
  if (parser.Init(property, buffer, driver) != AD_STATUS_SUCCESS) std::abort();

  std::uint64_t stamp = 1000;
  while (in.remaining() >= 11 + 2 * sizeof(float)) {
    CanFrame frame;
    frame.id = in.Take<std::uint16_t>() & 0x7FFu;
    frame.len = in.Take<std::uint8_t>() & 0x0Fu;
    for (auto& byte : frame.data) byte = in.Take<std::uint8_t>();
    frame.timestamp = stamp++;
    parser.dispatch(&frame);
    if (parser.queued_lists() > 0) {
      RawRadarObjectList list;
      if (parser.Receive(&list) != AD_STATUS_SUCCESS) std::abort();
    }
  }
  StructCanbusDataType motion;
  motion.speed = in.Take<float>();
  motion.yaw_rate = in.Take<float>();
  motion.acceleration = in.Take<float>();
  motion.acceleration_upper = in.Take<float>();
  parser.Send(motion, stamp);
  ESRRadarConfig mounting;
  mounting.lateral_offset = in.Take<float>();
  mounting.angle_misalignment = in.Take<float>();
  mounting.lateral_offset_positive = (in.Take<std::uint8_t>() & 1) != 0;
  mounting.angle_positive = (in.Take<std::uint8_t>() & 1) != 0;
  mounting.angle_in_degrees = (in.Take<std::uint8_t>() & 1) != 0;
  mounting.control_flags = in.Take<std::uint8_t>();
  parser.SendConfiguration(Any(mounting));
  parser.Stop();
  buffer->Stop();
  parser.Join();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvanta::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvanta::fuzz::ByteReader in(data, size);
  const std::uint8_t model = static_cast<std::uint8_t>(in.Take<std::uint8_t>() % 3);
  const std::uint8_t sensor_id = static_cast<std::uint8_t>(in.Take<std::uint8_t>() % 8);
  switch (model) {
    case 0: Run<ContinentalX08RadarParser>(in, sensor_id); break;
    case 1: Run<DelphiESRRadarParser>(in, sensor_id); break;
    default: Run<DelphiSRRRadarParser>(in, sensor_id); break;
  }
  return 0;
}
