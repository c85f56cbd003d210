// RawRadarSensor: the pipeline of one CAN radar. It owns a buffer of CAN
// frames, the driver that fills it (a CAN driver, or in replay mode the
// shared-memory driver reading the channel named after the radar in 14-byte
// records), the radar parser created in Init by its class name, and, when
// recording is configured, a dumper whose topic is the radar's name.
//
// All operations are called from one thread at a time; the destructor stops
// and joins. Without a parser (before Init, or after a failed Init) Start,
// Receive, Send and SendRadarConfiguration return -4; Stop and Join still
// stop and join the driver and the dumper. Stop and Join go through every
// part even when one fails and return the first failure; a parser that does
// not start takes the driver back. An unknown CAN client type builds no
// driver: Init and Start then return -4.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "devhub/data_type.h"
#include "devhub/driver_factory/driver_base.h"
#include "devhub/dumper/dumper.h"
#include "devhub/parser/radar/base_radar_parser.h"
#include "devhub/parser/radar/radar_types.h"
#include "devhub/sensor_config.h"
#include "devhub/util/data_buffer.h"
#include "groundwork/any.h"
#include "groundwork/status.h"

namespace orvanta {
namespace sensor {

template <typename T, typename Parser>
class SensorPipeline;

class RawRadarSensor {
 public:
  RawRadarSensor(const RadarProperty& property, const DumperConfig& dumper_config, bool replay, bool use_ipc_stamp);
  ~RawRadarSensor();
  RawRadarSensor(const RawRadarSensor&) = delete;
  RawRadarSensor& operator=(const RawRadarSensor&) = delete;

  /// Creates the parser registered as `parser_name` and initialises it on the
  /// facade's buffer and driver. -4 when the name is unknown or the parser's
  /// Init fails (no parser is kept then).
  adStatus_t Init(const RadarProperty& property, const std::string& parser_name);
  adStatus_t Start();
  adStatus_t Stop();
  adStatus_t Join();
  /// The radar's completed cycles one by one, oldest first (the parser's
  /// Receive).
  adStatus_t Receive(RawRadarObjectList* list);
  /// The radar's cycles that no list carried since the last call (any
  /// thread); after Join they include the cycle left unfinished. Zero without
  /// a parser.
  RadarCycleLosses TakeLosses();
  adStatus_t Send(const StructCanbusDataType& data, const std::uint64_t& stamp);
  adStatus_t SendRadarConfiguration(const Any& config);
  adStatus_t StartDumper();
  adStatus_t StopDumper();
  /// The dumper's run ended on a failed write of the record file (false
  /// without a dumper).
  bool RecordingFailed() const;

  const std::shared_ptr<DataBuffer<CanFrame>>& buffer() const;
  const std::shared_ptr<BaseRadarParser>& parser() const;

 private:
  /// Buffer, driver, parser and dumper with their life cycle; never null.
  std::unique_ptr<SensorPipeline<CanFrame, BaseRadarParser>> pipeline_;
};

}  // namespace sensor
}  // namespace orvanta
