#include "devhub/sensor/ins_sensor.h"

#include <algorithm>
#include <utility>

#include "devhub/driver_factory/driver_factory.h"
#include "devhub/parser/ins/parser_novatel.h"
#include "devhub/sensor/sensor_limits.h"
#include "groundwork/log.h"
#include "sensor/facade_dumper.h"

namespace orvanta {
namespace sensor {
namespace {

constexpr const char* kTag = "INSSensor";
constexpr const char* kInsName = "ins";

adStatus_t Report(adStatus_t status) {
  if (status != AD_STATUS_SUCCESS) ORV_LOG_STATUS(status);
  return status;
}

SensorConfig<RawData> ReplayConfig(const INSProperty& property, bool use_ipc_stamp) {
  SensorConfig<RawData> config;
  config.name = kInsName;
  IPCDriverConfig ipc;
  ipc.channel_name = kInsName;
  ipc.use_frame_stamp = use_ipc_stamp;
  ipc.frame_size = static_cast<std::int32_t>(std::min<std::uint32_t>(property.packet_size, kMaxInsPacketSize));
  config.driver_factory_config.driver_type = IPC;
  config.driver_factory_config.driver_config = Any(ipc);
  return config;
}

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
                     bool replay, bool use_ipc_stamp) {
  SensorConfig<RawData> config =
      replay ? ReplayConfig(property, use_ipc_stamp) : DeviceConfigFor(ASIO_TCP, tcp);
  Init(config, property, dumper_config, replay, use_ipc_stamp);
}

INSSensor::INSSensor(const INSProperty& property, const AsioSerialDriverConfig& serial,
                     const DumperConfig& dumper_config, bool replay, bool use_ipc_stamp) {
  SensorConfig<RawData> config =
      replay ? ReplayConfig(property, use_ipc_stamp) : DeviceConfigFor(ASIO_SERIAL, serial);
  Init(config, property, dumper_config, replay, use_ipc_stamp);
}

INSSensor::~INSSensor() {
  if (driver_ && parser_) {
    Stop();
    Join();
  }
  dumper_.reset();
  parser_.reset();
  buffer_.reset();
  driver_.reset();
}

adStatus_t INSSensor::Init(SensorConfig<RawData>& config, const INSProperty& property,
                           const DumperConfig& dumper_config, bool replay, bool use_ipc_stamp) {
  if (!ValidSensorBufferSize(property.buffer_size)) {
    ORV_ERROR(kTag) << "buffer_size " << property.buffer_size << " is out of range (1 to " << kMaxSensorBufferNodes
                    << ")";
    return Report(AD_STATUS_INVALID_ARGUMENTS);
  }
  if (property.packet_size == 0 || property.packet_size > kMaxInsPacketSize) {
    ORV_ERROR(kTag) << "packet_size " << property.packet_size << " is out of range (1 to " << kMaxInsPacketSize
                    << ")";
    return Report(AD_STATUS_INVALID_ARGUMENTS);
  }
  DriverFactoryConfig<RawData>& factory = config.driver_factory_config;
  factory.buffer_config.buffer_size = property.buffer_size;
  factory.buffer_config.max_consumers = 2;  // the parser and the dumper
  factory.buffer_config.drop_policy = &DropSlow<RawData>;
  factory.data_config.data_size = property.packet_size;
  config.dumper_config = dumper_config;

  buffer_ = std::make_shared<DataBuffer<RawData>>(factory.buffer_config, factory.data_config, true);
  driver_ = DriverFactory::create_driver<RawData>(factory, buffer_);
  if (!driver_) {
    ORV_ERROR(kTag) << "no driver could be created";
    return Report(AD_STATUS_INTERNAL_ERROR);
  }
  if (!replay) {
    for (const std::string& command : property.commands) {
      const adStatus_t status = SendCommand(command);
      if (status != AD_STATUS_SUCCESS) return Report(status);
    }
  }
  if (property.ins_type != kInsTypeNovatel) {
    ORV_ERROR(kTag) << "unsupported ins type";
    return Report(AD_STATUS_INTERNAL_ERROR);
  }
  parser_ = std::make_shared<ParserNovatel>(buffer_, replay && !use_ipc_stamp);
  if (config.dumper_config.enable) {
    dumper_ = std::make_shared<Dumper<RawData>>(kInsName, config.dumper_config, buffer_);
  }
  return AD_STATUS_SUCCESS;
}

adStatus_t INSSensor::SendCommand(const std::string& command) {
  if (!driver_) {
    ORV_ERROR(kTag) << "driver not init";
    return Report(AD_STATUS_INTERNAL_ERROR);
  }
  if (command.empty() || command[0] == '#') return AD_STATUS_SUCCESS;
  if (command.find_first_of("\r\n") != std::string::npos) {
    ORV_ERROR(kTag) << "command refused: it holds a line break and would reach the device as several commands";
    return Report(AD_STATUS_INVALID_ARGUMENTS);
  }
  std::string line = command + "\r\n";
  RawData raw;
  raw.data = reinterpret_cast<std::uint8_t*>(&line[0]);
  raw.size = static_cast<std::uint32_t>(line.size());
  raw.timestamp = 0;
  return Report(driver_->Send(raw));
}

adStatus_t INSSensor::Start() {
  if (!driver_ || !parser_) return Report(AD_STATUS_INTERNAL_ERROR);
  adStatus_t status = driver_->Start();
  if (status != AD_STATUS_SUCCESS) return Report(status);
  return Report(parser_->Start());
}

adStatus_t INSSensor::Stop() {
  if (!driver_ || !parser_) return Report(AD_STATUS_INTERNAL_ERROR);
  adStatus_t status = parser_->Stop();
  if (status != AD_STATUS_SUCCESS) return Report(status);
  buffer_->Stop();  // wakes the parser, the dumper and the pool's waiters
  status = driver_->Stop();
  if (status != AD_STATUS_SUCCESS) return Report(status);
  if (dumper_) return Report(dumper_->Stop());
  return AD_STATUS_SUCCESS;
}

adStatus_t INSSensor::Join() {
  if (!driver_ || !parser_) return Report(AD_STATUS_INTERNAL_ERROR);
  adStatus_t status = parser_->Join();
  if (status != AD_STATUS_SUCCESS) return Report(status);
  status = driver_->Join();
  if (status != AD_STATUS_SUCCESS) return Report(status);
  if (dumper_) return Report(dumper_->Join());
  return AD_STATUS_SUCCESS;
}

adStatus_t INSSensor::EvaluationCalc() {
  if (parser_) parser_->EvaluationCalc();
  return AD_STATUS_SUCCESS;
}

adStatus_t INSSensor::StartDumper() { return facade::StartDumper(dumper_); }

adStatus_t INSSensor::StopDumper() { return facade::StopDumper(dumper_); }

}  // namespace sensor
}  // namespace orvanta
