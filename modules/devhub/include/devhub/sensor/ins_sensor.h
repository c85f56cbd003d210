// INSSensor: the pipeline of one inertial navigation system speaking the
// NovAtel binary log protocol over TCP or a serial port (or, in replay mode,
// the shared-memory channel "ins"). It owns the packet buffer, the driver, the
// NovAtel parser and, when recording is configured, a dumper of topic "ins";
// it sends the configured start-up command lines to the device.
//
// Settings the facade cannot serve (buffer or packet size out of range, an
// unsupported INS type, a command line holding CR or LF, a start-up command
// that cannot be sent) leave it without parser and dumper: the construction
// logs why and Start, Stop and Join return -4. Start starts the driver, then
// the parser (a parser that does not start takes the driver back); Stop and
// Join go through every part even when one fails and return the first
// failure. All operations are called from one thread at a time; the
// destructor stops and joins.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devhub/data_type.h"
#include "devhub/driver_config.h"
#include "devhub/driver_factory/driver_base.h"
#include "devhub/dumper/dumper.h"
#include "devhub/parser/ins/ins_parser_base.h"
#include "devhub/sensor_config.h"
#include "devhub/util/data_buffer.h"
#include "groundwork/status.h"

namespace orvanta {
namespace sensor {

template <typename T, typename Parser>
class SensorPipeline;

/// Device protocol of an INS.
constexpr std::int32_t kInsTypeNovatel = 1;
/// Largest packet a facade accepts: the shared-memory channel's limit.
constexpr std::uint32_t kMaxInsPacketSize = 1000000;

struct INSProperty {
  std::int32_t reserved = 0;          ///< not read by the facade
  std::int32_t ins_type = kInsTypeNovatel;
  std::vector<std::string> commands;  ///< start-up command lines; "" and "#..." are skipped
  std::uint32_t buffer_size = 0;      ///< nodes of the packet buffer
  std::uint32_t packet_size = 0;      ///< bytes of each pooled packet and of each replay frame
};

class INSSensor {
 public:
  INSSensor(const INSProperty& property, const AsioTCPDriverConfig& tcp, const DumperConfig& dumper_config,
            bool replay, bool use_ipc_stamp);
  INSSensor(const INSProperty& property, const AsioSerialDriverConfig& serial, const DumperConfig& dumper_config,
            bool replay, bool use_ipc_stamp);
  ~INSSensor();
  INSSensor(const INSSensor&) = delete;
  INSSensor& operator=(const INSSensor&) = delete;

  /// Builds buffer and driver, sends the start-up commands (not in replay),
  /// then builds parser and dumper. Run by the constructors.
  adStatus_t Init(SensorConfig<RawData>& config, const INSProperty& property, const DumperConfig& dumper_config,
                  bool replay, bool use_ipc_stamp);
  adStatus_t Start();
  adStatus_t Stop();
  adStatus_t Join();
  /// Sends `command` followed by CR LF. Empty and '#' lines are not sent (0);
  /// a command holding CR or LF is refused (-1), since it would reach the
  /// device as several commands; -4 without a driver.
  adStatus_t SendCommand(const std::string& command);
  adStatus_t EvaluationCalc();
  adStatus_t StartDumper();
  adStatus_t StopDumper();

  const std::shared_ptr<INSParserBase>& parser() const;
  const std::shared_ptr<DataBuffer<RawData>>& buffer() const;

 private:
  /// Buffer, driver, parser and dumper with their life cycle; never null.
  std::unique_ptr<SensorPipeline<RawData, INSParserBase>> pipeline_;
};

}  // namespace sensor
}  // namespace orvanta
