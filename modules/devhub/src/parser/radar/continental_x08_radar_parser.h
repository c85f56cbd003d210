// Parser of the Continental X08 radars (ARS408, SRR308).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "devhub/parser/radar/base_radar_parser.h"
#include "parser/radar/continental_x08_codec.h"

namespace orvanta {
namespace sensor {

class ContinentalX08RadarParser : public BaseRadarParser {
 public:
  ContinentalX08RadarParser() = default;
  ~ContinentalX08RadarParser() override;

  std::string Name() const override { return "ContinentalX08RadarParser"; }
  /// The configuration frame (until one was sent successfully), then speed
  /// and yaw rate. The first failing status is returned; a failed speed frame
  /// skips the yaw rate.
  adStatus_t Send(const StructCanbusDataType& data, const std::uint64_t& stamp) override;
  /// The X08 takes no configuration from the caller: 0.
  adStatus_t SendConfiguration(const Any& config) override;
  adStatus_t initThreadPool(const RadarProperty& property) override;
  void dispatch(CanFrame* frame) override;

 protected:
  void EndOfInput() override;

 private:
  adStatus_t SendObjConfig();
  adStatus_t SendSpeedInfo(const StructCanbusDataType& data);
  adStatus_t SendYawRate(const StructCanbusDataType& data);

  x08::CycleAssembler assembler_;  // parser thread only
  std::mutex send_mutex_;          // serialises Send; guards obj_config_sent_
  bool obj_config_sent_ = false;
  std::uint8_t sensor_id_ = 0;  // fixed by Init
};

}  // namespace sensor
}  // namespace orvanta
