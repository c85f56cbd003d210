// Parser of the Delphi SRR short-range radar.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "devhub/parser/radar/base_radar_parser.h"
#include "parser/radar/delphi_srr_codec.h"

namespace orvanta {
namespace sensor {

class DelphiSRRRadarParser : public BaseRadarParser {
 public:
  DelphiSRRRadarParser() = default;
  ~DelphiSRRRadarParser() override;

  std::string Name() const override { return "DelphiSRRRadarParser"; }
  /// Speed 0x23C, yaw rate 0x1E9, acceleration 0x1FC and time synchronisation
  /// 0x004, each attempted whatever the previous one returned; the first
  /// failing status is returned, else 0.
  adStatus_t Send(const StructCanbusDataType& data, const std::uint64_t& stamp) override;
  /// The SRR takes no configuration: 0.
  adStatus_t SendConfiguration(const Any& config) override;
  adStatus_t initThreadPool(const RadarProperty& property) override;
  void dispatch(CanFrame* frame) override;

  adStatus_t SendVelocity(const std::uint16_t& speed_count);
  adStatus_t SendYawRate(const std::uint16_t& yaw_count);
  adStatus_t SendAcceleration(const std::uint32_t& acceleration_word);
  adStatus_t SendTimeSync();

 private:
  adStatus_t SendMessage(const radar::RadarCanMessage& message);

  srr::CycleAssembler assembler_;  // parser thread only
  std::mutex send_mutex_;          // serialises Send; guards time_sync_
  srr::TimeSync time_sync_;
};

}  // namespace sensor
}  // namespace orvanta
