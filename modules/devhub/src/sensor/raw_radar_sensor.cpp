/*
 * Joins one CAN radar, live or replayed, to a parser chosen by name at run time. The constructor
 * assembles the frame buffer, the driver and the optional dumper; Init has to follow and adds the
 * parser. Until it succeeds, Start, Receive and both send calls return an internal error, while
 * Stop and Join still serve the parts that exist. Frames pass from the driver through the buffer
 * to the parser, from which Receive takes object lists.
 */
#include "devhub/sensor/raw_radar_sensor.h"

#include <utility>

#include "devhub/driver_config.h"
#include "devhub/driver_factory/driver_factory.h"
#include "devhub/parser/radar/radar_parser_factory.h"
#include "groundwork/log.h"
#include "sensor/can_sensor_impl.h"
#include "sensor/replay_room_check.h"
#include "sensor/sensor_pipeline.h"

namespace orvanta {
namespace sensor {
namespace {

constexpr const char* kTag = "RawRadarSensor";
// In replay the room check subtracts its margin of 16 from this, so the driver stops reading once
// the parser has 484 frames pending.
constexpr std::uint32_t kRadarBufferNodes = 500;

using facade::LoggedStatus;

}  // namespace

RawRadarSensor::RawRadarSensor(const RadarProperty& property, const DumperConfig& dumper_config, bool replay,
                               bool use_ipc_stamp)
    : pipeline_(std::make_unique<SensorPipeline<CanFrame, BaseRadarParser>>()) {
  SensorConfig<CanFrame> config;
  config.name = property.name;
  config.dumper_config = dumper_config;
  DriverFactoryConfig<CanFrame>& factory = config.driver_factory_config;
  factory.buffer_config.buffer_size = kRadarBufferNodes;
  factory.buffer_config.max_consumers = 2;  // the parser and the dumper
  factory.buffer_config.drop_policy = &DropSlow<CanFrame>;
  auto buffer = std::make_shared<DataBuffer<CanFrame>>(factory.buffer_config, factory.data_config, true);
  if (replay) {
    // The room check below keeps a plain pointer to the pipeline and runs on the driver's thread.
    // The pipeline's destructor stops and joins the driver before it drops the dumper that the
    // check asks for.
    IPCDriverConfig ipc;
    ipc.channel_name = property.name;
    ipc.use_frame_stamp = use_ipc_stamp;
    ipc.frame_size = static_cast<std::int32_t>(kCanRecordSize);
    // A parser that fell behind holds the replay back (which counts what its
    // reader did not take) instead of the full buffer shedding whole cycles
    // that no loss count would name. The recorder never holds it.
    ipc.has_room = ReplayRoomCheck(buffer, [pipeline = pipeline_.get()] { return RecorderId(*pipeline); });
    factory.driver_type = IPC;
    factory.driver_config = Any(ipc);
  } else {
    // SOCKET is a mere starting value: the call below replaces it for client types 1 to 4 (1 gives
    // 4), and for others, such as 0 or 5, the constructor returns before using it.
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
  auto driver = DriverFactory::create_driver<CanFrame>(factory, buffer);
  if (!driver) {
    ORV_ERROR(kTag) << "no driver could be created; radar " << property.name << " not built";
    return;
  }
  pipeline_->Assemble(std::move(buffer), std::move(driver));
  // The dumper exists from here on, before any parser. The room check was made earlier but still
  // finds it, since it looks up the recorder's id at each call.
  pipeline_->AddDumper(property.name, config.dumper_config);
}

RawRadarSensor::~RawRadarSensor() = default;

// May be called again to change the parser, but not while the pipeline runs, because the parser
// stage is replaced.
adStatus_t RawRadarSensor::Init(const RadarProperty& property, const std::string& parser_name) {
  if (!pipeline_->assembled()) return LoggedStatus(AD_STATUS_INTERNAL_ERROR);
  // Dropped first, so that a failed Init leaves no parser and Start refuses, instead of running
  // the previous one.
  pipeline_->set_parser(nullptr);
  std::shared_ptr<BaseRadarParser> parser(BaseRadarParserRegisterer::GetInstanceByName(parser_name));
  ORV_DEBUG(kTag) << "Init BaseRadarParser type: " << parser_name;
  // An unknown name and a failed parser Init end alike: the parser's own status is replaced by the
  // internal error, and the pipeline stays without a parser.
  if (!parser || parser->Init(property, pipeline_->buffer(), pipeline_->driver()) != AD_STATUS_SUCCESS) {
    ORV_ERROR(kTag) << "Failed to init parser: " << parser_name;
    return AD_STATUS_INTERNAL_ERROR;
  }
  pipeline_->set_parser(std::move(parser));
  ORV_INFO("") << "parser_ init  success  !!!";
  return AD_STATUS_SUCCESS;
}

adStatus_t RawRadarSensor::Start() { return pipeline_->Start(); }

adStatus_t RawRadarSensor::Stop() { return pipeline_->Stop(); }

adStatus_t RawRadarSensor::Join() { return pipeline_->Join(); }

// Of three time-outs in a row the first is logged and the other two are returned without a log
// line; the caller gets the status each time. Other failures are logged at every call.
adStatus_t RawRadarSensor::Receive(RawRadarObjectList* list) {
  if (!parser()) return LoggedStatus(AD_STATUS_INTERNAL_ERROR);
  const adStatus_t status = parser()->Receive(list);
  // A silence is reported at its first time-out only (see the parser).
  if (status == AD_STATUS_TIME_OUT_ERROR && parser()->time_outs_in_a_row() > 1) return status;
  return LoggedStatus(status);
}

RadarCycleLosses RawRadarSensor::TakeLosses() {
  if (!parser()) return RadarCycleLosses{};
  return parser()->TakeLosses();
}

adStatus_t RawRadarSensor::Send(const StructCanbusDataType& data, const std::uint64_t& stamp) {
  if (!parser()) return LoggedStatus(AD_STATUS_INTERNAL_ERROR);
  return LoggedStatus(parser()->Send(data, stamp));
}

// Unlike in Send, a failure from the parser is passed on unlogged, so reporting it is up to the
// caller.
adStatus_t RawRadarSensor::SendRadarConfiguration(const Any& config) {
  if (!parser()) return LoggedStatus(AD_STATUS_INTERNAL_ERROR);
  return parser()->SendConfiguration(config);
}

// Needs no parser: the dumper reads the buffer itself, so recording can be switched on before
// Init.
adStatus_t RawRadarSensor::StartDumper() { return pipeline_->StartDumper(); }

adStatus_t RawRadarSensor::StopDumper() { return pipeline_->StopDumper(); }

bool RawRadarSensor::RecordingFailed() const { return pipeline_->RecordingFailed(); }

const std::shared_ptr<DataBuffer<CanFrame>>& RawRadarSensor::buffer() const { return pipeline_->buffer(); }

// Null until Init succeeds, and again after a later Init that failed.
const std::shared_ptr<BaseRadarParser>& RawRadarSensor::parser() const { return pipeline_->parser(); }

}  // namespace sensor
}  // namespace orvanta
