#include "devhub/sensor/raw_radar_sensor.h"

#include <utility>

#include "devhub/driver_config.h"
#include "devhub/driver_factory/driver_factory.h"
#include "devhub/parser/radar/radar_parser_factory.h"
#include "groundwork/log.h"
#include "sensor/can_sensor_impl.h"
#include "sensor/facade_dumper.h"

namespace orvanta {
namespace sensor {
namespace {

constexpr const char* kTag = "RawRadarSensor";
constexpr std::uint32_t kRadarBufferNodes = 500;

adStatus_t Report(adStatus_t status) {
  if (status != AD_STATUS_SUCCESS) ORV_LOG_STATUS(status);
  return status;
}

}  // namespace

RawRadarSensor::RawRadarSensor(const RadarProperty& property, const DumperConfig& dumper_config, bool replay,
                               bool use_ipc_stamp) {
  SensorConfig<CanFrame> config;
  config.name = property.name;
  config.dumper_config = dumper_config;
  DriverFactoryConfig<CanFrame>& factory = config.driver_factory_config;
  if (replay) {
    IPCDriverConfig ipc;
    ipc.channel_name = property.name;
    ipc.use_frame_stamp = use_ipc_stamp;
    ipc.frame_size = static_cast<std::int32_t>(kCanRecordSize);
    factory.driver_type = IPC;
    factory.driver_config = Any(ipc);
  } else {
    DriverType type = SOCKET;
    if (!CanDriverTypeOf(static_cast<std::int32_t>(property.can_client_type), &type)) {
      ORV_ERROR(kTag) << "unknown can client type " << property.can_client_type << "; radar " << property.name
                      << " not built";
      return;
    }
    CanbusDriverConfig can;
    can.type = static_cast<CanClientType>(property.can_client_type);
    can.device = property.device;
    can.baudrate = property.baudrate;
    can.params = property.params;
    factory.driver_type = type;
    factory.driver_config = Any(can);
  }
  factory.buffer_config.buffer_size = kRadarBufferNodes;
  factory.buffer_config.max_consumers = 2;  // the parser and the dumper
  factory.buffer_config.drop_policy = &DropSlow<CanFrame>;
  buffer_ = std::make_shared<DataBuffer<CanFrame>>(factory.buffer_config, factory.data_config, true);
  driver_ = DriverFactory::create_driver<CanFrame>(factory, buffer_);
  if (!driver_) {
    ORV_ERROR(kTag) << "no driver could be created; radar " << property.name << " not built";
    buffer_.reset();
    return;
  }
  if (config.dumper_config.enable) {
    dumper_ = std::make_shared<Dumper<CanFrame>>(property.name, config.dumper_config, buffer_);
  }
}

RawRadarSensor::~RawRadarSensor() {
  if (driver_) {
    Stop();
    Join();
  }
  dumper_.reset();
  parser_.reset();
  buffer_.reset();
  driver_.reset();
}

adStatus_t RawRadarSensor::Init(const RadarProperty& property, const std::string& parser_name) {
  if (!driver_) return Report(AD_STATUS_INTERNAL_ERROR);
  parser_.reset();
  std::shared_ptr<BaseRadarParser> parser(BaseRadarParserRegisterer::GetInstanceByName(parser_name));
  ORV_DEBUG(kTag) << "Init BaseRadarParser type: " << parser_name;
  if (!parser || parser->Init(property, buffer_, driver_) != AD_STATUS_SUCCESS) {
    ORV_ERROR(kTag) << "Failed to init parser: " << parser_name;
    return AD_STATUS_INTERNAL_ERROR;
  }
  parser_ = std::move(parser);
  ORV_INFO("") << "parser_ init  success  !!!";
  return AD_STATUS_SUCCESS;
}

adStatus_t RawRadarSensor::Start() {
  if (!driver_ || !parser_) return Report(AD_STATUS_INTERNAL_ERROR);
  adStatus_t status = driver_->Start();
  if (status != AD_STATUS_SUCCESS) return Report(status);
  return Report(parser_->Start());
}

adStatus_t RawRadarSensor::Stop() {
  if (!driver_) return Report(AD_STATUS_INTERNAL_ERROR);
  if (parser_) {
    const adStatus_t status = parser_->Stop();
    if (status != AD_STATUS_SUCCESS) return Report(status);
  }
  buffer_->Stop();  // wakes the parser, the dumper and the pool's waiters
  adStatus_t status = driver_->Stop();
  if (status != AD_STATUS_SUCCESS) return Report(status);
  if (dumper_) return Report(dumper_->Stop());
  return AD_STATUS_SUCCESS;
}

adStatus_t RawRadarSensor::Join() {
  if (!driver_) return Report(AD_STATUS_INTERNAL_ERROR);
  if (parser_) {
    const adStatus_t status = parser_->Join();
    if (status != AD_STATUS_SUCCESS) return Report(status);
  }
  adStatus_t status = driver_->Join();
  if (status != AD_STATUS_SUCCESS) return Report(status);
  if (dumper_) return Report(dumper_->Join());
  return AD_STATUS_SUCCESS;
}

adStatus_t RawRadarSensor::Receive(RawRadarObjectList* list) {
  if (!parser_) return Report(AD_STATUS_INTERNAL_ERROR);
  return Report(parser_->Receive(list));
}

adStatus_t RawRadarSensor::Send(const StructCanbusDataType& data, const std::uint64_t& stamp) {
  if (!parser_) return Report(AD_STATUS_INTERNAL_ERROR);
  return Report(parser_->Send(data, stamp));
}

adStatus_t RawRadarSensor::SendRadarConfiguration(const Any& config) {
  if (!parser_) return Report(AD_STATUS_INTERNAL_ERROR);
  return parser_->SendConfiguration(config);
}

adStatus_t RawRadarSensor::StartDumper() { return facade::StartDumper(dumper_); }

adStatus_t RawRadarSensor::StopDumper() { return facade::StopDumper(dumper_); }

}  // namespace sensor
}  // namespace orvanta
