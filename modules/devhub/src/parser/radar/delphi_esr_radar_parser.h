// Parser of the Delphi ESR long-range radar.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "devhub/parser/radar/base_radar_parser.h"
#include "parser/radar/delphi_esr_codec.h"

namespace orvanta {
namespace sensor {

class DelphiESRRadarParser : public BaseRadarParser {
 public:
  DelphiESRRadarParser() = default;
  ~DelphiESRRadarParser() override;

  std::string Name() const override { return "DelphiESRRadarParser"; }
  /// 0x4F0 (vehicle motion), then 0x4F1 (scan acknowledgement and mounting);
  /// a failed 0x4F0 is returned without sending 0x4F1.
  adStatus_t Send(const StructCanbusDataType& data, const std::uint64_t& stamp) override;
  /// Applies the ESRRadarConfig held by `config` and sends 0x4F1. -1 (nothing
  /// sent, nothing changed) when `config` holds no ESRRadarConfig.
  adStatus_t SendConfiguration(const Any& config) override;
  adStatus_t initThreadPool(const RadarProperty& property) override;
  void dispatch(CanFrame* frame) override;

  /// Mounting values of 0x4F1, held to their 8-bit fields.
  void set_lateral_offset(float offset, bool positive);
  void set_angle_misalignment(float angle, bool positive, bool in_degrees);

 private:
  adStatus_t send_0x4F0(const StructCanbusDataType& data);
  adStatus_t send_0x4F1();

  esr::CycleAssembler assembler_;  // parser thread only (its scan index is atomic)
  std::mutex send_mutex_;          // serialises the senders; guards the mounting values
  std::uint8_t control_flags_ = 0;
  std::int8_t angle_misalignment_count_ = 0;  // 1/16 degree
  std::int8_t lateral_offset_count_ = 0;      // 1/64 m
};

}  // namespace sensor
}  // namespace orvanta
