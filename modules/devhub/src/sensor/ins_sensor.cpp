/*
 * Connects an INS to its Novatel parser over TCP, a serial port or, in replay, an IPC channel.
 * Both constructors choose a driver configuration and pass it to Init, which checks the sizes,
 * builds buffer and driver, sends the device commands and then adds parser and dumper. The parser
 * is set near the end, so a null parser() marks a facade whose Init did not succeed. Start, Stop
 * and Join then return an internal error.
 */
#include "devhub/sensor/ins_sensor.h"

#include <algorithm>
#include <utility>

#include "devhub/driver_factory/driver_factory.h"
#include "devhub/parser/ins/parser_novatel.h"
#include "devhub/sensor/sensor_limits.h"
#include "groundwork/log.h"
#include "sensor/sensor_pipeline.h"

namespace orvanta {
namespace sensor {
namespace {

constexpr const char* kTag = "INSSensor";
constexpr const char* kInsName = "ins";

using facade::LoggedStatus;

SensorConfig<RawData> ReplayConfig(const INSProperty& property, bool use_ipc_stamp) {
  SensorConfig<RawData> config;
  config.name = kInsName;
  IPCDriverConfig ipc;
  ipc.channel_name = kInsName;
  ipc.use_frame_stamp = use_ipc_stamp;
  // This runs before Init checks packet_size, so the cap comes before the cast to a signed size:
  // 4000000000 would otherwise become -294967296. Init still refuses such a property, because it
  // tests the uncapped value.
  ipc.frame_size = static_cast<std::int32_t>(std::min<std::uint32_t>(property.packet_size, kMaxInsPacketSize));
  config.driver_factory_config.driver_type = IPC;
  config.driver_factory_config.driver_config = Any(ipc);
  return config;
}

// The type and the struct wrapped in Any have to agree; the callers pair ASIO_TCP with the TCP
// settings and ASIO_SERIAL with the serial ones.
template <typename DeviceConfig>
SensorConfig<RawData> DeviceConfigFor(DriverType type, const DeviceConfig& device) {
  SensorConfig<RawData> config;
  config.name = kInsName;
  config.driver_factory_config.driver_type = type;
  config.driver_factory_config.driver_config = Any(device);
  return config;
}

}  // namespace

INSSensor::INSSensor(const INSProperty& property, const AsioTCPDriverConfig& tcp, const DumperConfig& dumper_config,
                     bool replay, bool use_ipc_stamp)
    : pipeline_(std::make_unique<SensorPipeline<RawData, INSParserBase>>()) {
  SensorConfig<RawData> config =
      replay ? ReplayConfig(property, use_ipc_stamp) : DeviceConfigFor(ASIO_TCP, tcp);
  // A constructor cannot return the status, so it is dropped here; Init has logged any failure by
  // then.
  Init(config, property, dumper_config, replay, use_ipc_stamp);
}

INSSensor::INSSensor(const INSProperty& property, const AsioSerialDriverConfig& serial,
                     const DumperConfig& dumper_config, bool replay, bool use_ipc_stamp)
    : pipeline_(std::make_unique<SensorPipeline<RawData, INSParserBase>>()) {
  SensorConfig<RawData> config =
      replay ? ReplayConfig(property, use_ipc_stamp) : DeviceConfigFor(ASIO_SERIAL, serial);
  Init(config, property, dumper_config, replay, use_ipc_stamp);
}

INSSensor::~INSSensor() = default;

adStatus_t INSSensor::Init(SensorConfig<RawData>& config, const INSProperty& property,
                           const DumperConfig& dumper_config, bool replay, bool use_ipc_stamp) {
  if (!ValidSensorBufferSize(property.buffer_size)) {
    ORV_ERROR(kTag) << "buffer_size " << property.buffer_size << " is out of range (1 to " << kMaxSensorBufferNodes
                    << ")";
    return LoggedStatus(AD_STATUS_INVALID_ARGUMENTS);
  }
  if (property.packet_size == 0 || property.packet_size > kMaxInsPacketSize) {
    ORV_ERROR(kTag) << "packet_size " << property.packet_size << " is out of range (1 to " << kMaxInsPacketSize
                    << ")";
    return LoggedStatus(AD_STATUS_INVALID_ARGUMENTS);
  }
  DriverFactoryConfig<RawData>& factory = config.driver_factory_config;
  factory.buffer_config.buffer_size = property.buffer_size;
  factory.buffer_config.max_consumers = 2;  // the parser and the dumper
  factory.buffer_config.drop_policy = &DropSlow<RawData>;
  factory.data_config.data_size = property.packet_size;
  config.dumper_config = dumper_config;

  auto buffer = std::make_shared<DataBuffer<RawData>>(factory.buffer_config, factory.data_config, true);
  auto driver = DriverFactory::create_driver<RawData>(factory, buffer);
  if (!driver) {
    ORV_ERROR(kTag) << "no driver could be created";
    return LoggedStatus(AD_STATUS_INTERNAL_ERROR);
  }
  // SendCommand needs an assembled pipeline, so this precedes the command loop.
  pipeline_->Assemble(buffer, std::move(driver));
  if (!replay) {
    // The commands go out before the driver's Start. The first failure ends Init, so later
    // commands are not sent and no parser is set.
    for (const std::string& command : property.commands) {
      const adStatus_t status = SendCommand(command);
      if (status != AD_STATUS_SUCCESS) return LoggedStatus(status);
    }
  }
  if (property.ins_type != kInsTypeNovatel) {
    ORV_ERROR(kTag) << "unsupported ins type";
    return LoggedStatus(AD_STATUS_INTERNAL_ERROR);
  }
  // The flag is true in one of the four combinations: a replay whose driver was told not to use
  // the frame stamps.
  pipeline_->set_parser(std::make_shared<ParserNovatel>(buffer, replay && !use_ipc_stamp));
  pipeline_->AddDumper(kInsName, config.dumper_config);
  return AD_STATUS_SUCCESS;
}

adStatus_t INSSensor::SendCommand(const std::string& command) {
  if (!pipeline_->assembled()) {
    ORV_ERROR(kTag) << "driver not init";
    return LoggedStatus(AD_STATUS_INTERNAL_ERROR);
  }
  // Blank and '#' entries count as success, so they do not end Init's loop. " #x" starts with a
  // space and is sent as a command.
  if (command.empty() || command[0] == '#') return AD_STATUS_SUCCESS;
  if (command.find_first_of("\r\n") != std::string::npos) {
    ORV_ERROR(kTag) << "command refused: it holds a line break and would reach the device as several commands";
    return LoggedStatus(AD_STATUS_INVALID_ARGUMENTS);
  }
  // raw borrows the storage of this local string, so its pointer is valid only until this call
  // returns. The size leaves out the terminating null: "ab" goes out as 4 bytes.
  std::string line = command + "\r\n";
  RawData raw;
  raw.data = reinterpret_cast<std::uint8_t*>(&line[0]);
  raw.size = static_cast<std::uint32_t>(line.size());
  raw.timestamp = 0;
  return LoggedStatus(pipeline_->driver()->Send(raw));
}

adStatus_t INSSensor::Start() { return pipeline_->Start(); }

// Without a parser the facade was not built: nothing to stop or join.
adStatus_t INSSensor::Stop() {
  // Stricter than the pipeline, which would stop a driver without a parser; after a failed Init
  // the pipeline's destructor does that.
  if (!parser()) return LoggedStatus(AD_STATUS_INTERNAL_ERROR);
  return pipeline_->Stop();
}

adStatus_t INSSensor::Join() {
  if (!parser()) return LoggedStatus(AD_STATUS_INTERNAL_ERROR);
  return pipeline_->Join();
}

adStatus_t INSSensor::EvaluationCalc() {
  if (parser()) parser()->EvaluationCalc();
  return AD_STATUS_SUCCESS;
}

adStatus_t INSSensor::StartDumper() { return pipeline_->StartDumper(); }

adStatus_t INSSensor::StopDumper() { return pipeline_->StopDumper(); }

const std::shared_ptr<INSParserBase>& INSSensor::parser() const { return pipeline_->parser(); }

const std::shared_ptr<DataBuffer<RawData>>& INSSensor::buffer() const { return pipeline_->buffer(); }

}  // namespace sensor
}  // namespace orvanta
