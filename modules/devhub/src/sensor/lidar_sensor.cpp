/*
 * Receives a lidar's packets and hands out its point clouds. The constructor finds the model in a
 * table, which gives the packet size, length check and default receive buffer, and then joins a
 * socket or replay driver, a packet buffer and the model's parser. The driver fills the buffer,
 * from which the parser and an optional dumper read. Any building error leaves an unbuilt facade:
 * the life-cycle calls then return an error, and the cloud and revolution calls test IsBuilt
 * before they touch the parser.
 */
#include "devhub/sensor/lidar_sensor.h"

#include <utility>

#include "devhub/driver_config.h"
#include "devhub/driver_factory/driver_factory.h"
#include "devhub/sensor/sensor_limits.h"
#include "devhub/util/lidar/lidar_buffer.h"
#include "driver/driver_socket.h"
#include "groundwork/log.h"
#include "parser/lidar/lidar_model_parsers.h"
#include "sensor/sensor_pipeline.h"

namespace orvanta {
namespace sensor {
namespace {

constexpr const char* kTag = "LidarSensor";
// The socket driver's longest gathering pause: a lidar sends a datagram every
// 0.3-1.3 ms, so one wake-up of the receive thread takes about 3-14 of them
// instead of one, and no packet reaches the parser more than 4 ms later (a
// cloud is taken every 100 ms; its receive buffer holds about a second).
constexpr std::uint32_t kGatherPauseUs = 4000;

bool Accepts1206(std::uint32_t n) { return n == 1206; }
bool Accepts1262(std::uint32_t n) { return n == 1262; }
// The longest length, 1392, is this model's packet_size in the table and so the data size of a
// buffer node: each accepted length fits. The same holds for the PandarQT with 1072.
bool AcceptsPandar64(std::uint32_t n) { return n == 1194 || n == 1198 || n == 1270 || n == 1388 || n == 1392; }
bool AcceptsPandarQT(std::uint32_t n) { return n == 1068 || n == 1072; }

// Compared in this order; the first match wins. The VLP-64C entry is served
// by the VLP-32C parser. Packet rates at 10 Hz in single-return mode: the
// Velodyne packet holds 12 firing blocks (VLP-16: two firings of 16 lasers
// per block, 754/s; 32 lasers: 1508/s; the 64-laser sensors about 3472/s),
// the Pandar40 10 blocks of one 0.2 degree step (1800/s), the Pandar64 6
// (3000/s) and the PandarQT 4 blocks of a 0.6 degree step (1500/s).
const LidarModelInfo kLidarModels[] = {
    {"VeloView-VLP-32C", 1206, &Accepts1206, false, 1508}, {"VLP16db", 1206, &Accepts1206, false, 754},
    {"Pandar40", 1262, &Accepts1262, true, 1800},          {"Pandar64", 1392, &AcceptsPandar64, true, 3000},
    {"PandarQT", 1072, &AcceptsPandarQT, true, 1500},      {"VeloView-VLP-64C", 1206, &Accepts1206, false, 3472},
};

// The last return serves both "VeloView-VLP-32C" and "VeloView-VLP-64C", and would also take a
// name that matches no branch. Callers therefore pass a name found in the table, and a new table
// row needs its own branch unless the VLP-32C parser fits it. use_device_time and replay reach the
// Pandar parsers only.
std::shared_ptr<LidarParserBase> MakeParser(const std::string& lidar_type, const std::string& name,
                                            const sensorconfig::StructLidarCalib& calib,
                                            const std::shared_ptr<DataBuffer<RawData>>& buffer, bool use_device_time,
                                            bool replay) {
  if (lidar_type == "Pandar40") return std::make_shared<ParserPandar40>(name, calib, buffer, use_device_time, replay);
  if (lidar_type == "Pandar64") return std::make_shared<ParserPandar64>(name, calib, buffer, use_device_time, replay);
  if (lidar_type == "PandarQT") return std::make_shared<ParserPandarQT>(name, calib, buffer, use_device_time, replay);
  if (lidar_type == "VLP16db") return std::make_shared<ParserVlp16>(name, calib, buffer);
  return std::make_shared<ParserVlp32C>(name, calib, buffer);
}

using facade::LoggedStatus;

}  // namespace

// The match is exact and case-sensitive, so "pandar40" gives null. The pointer refers to the
// static table: it needs no release and stays valid while the program runs.
const LidarModelInfo* FindLidarModel(const std::string& lidar_type) {
  for (const LidarModelInfo& model : kLidarModels) {
    if (lidar_type == model.lidar_type) return &model;
  }
  return nullptr;
}

// One second of packets: 754 * 1206 = 909324 bytes for "VLP16db", 3000 * 1392 = 4176000 for
// "Pandar64". The largest product in the table, 4187232, fits 32 bits easily.
std::uint32_t DefaultReceiveBufferBytes(const LidarModelInfo& model) {
  return model.packets_per_second * model.packet_size;
}

std::string SupportedLidarTypes() {
  std::string types;
  for (const LidarModelInfo& model : kLidarModels) {
    if (!types.empty()) types += ", ";
    types += model.lidar_type;
  }
  return types;
}

// Buffer, parser and driver stay local until the driver exists, so each early return frees what
// was made and leaves the pipeline empty.
LidarSensor::LidarSensor(const std::string& name, const sensorconfig::StructLidarCalib& calib,
                         const DumperConfig& dumper_config, bool use_device_time, bool replay, bool use_ipc_stamp)
    : pipeline_(std::make_unique<SensorPipeline<RawData, LidarParserBase>>()) {
  SensorConfig<RawData> config;
  config.name = name;
  config.dumper_config = dumper_config;
  const LidarModelInfo* model = FindLidarModel(calib.lidar_type);
  if (model == nullptr) {
    ORV_ERROR(kTag) << "unsupported lidar type: " << calib.lidar_type;
    return;
  }
  // Checked before the cast to an unsigned count below, so an out-of-range value never sizes the
  // buffer.
  if (!ValidSensorBufferSize(calib.buffer_size)) {
    ORV_ERROR(kTag) << name << ": buffer_size " << calib.buffer_size << " is out of range (1 to "
                    << kMaxSensorBufferNodes << "); lidar not built";
    return;
  }
  DriverFactoryConfig<RawData>& factory = config.driver_factory_config;
  factory.buffer_config.buffer_size = static_cast<std::uint32_t>(calib.buffer_size);
  factory.buffer_config.max_consumers = 2;  // the parser and the dumper
  factory.buffer_config.drop_policy = &DropSlow<RawData>;
  factory.data_config.data_size = model->packet_size;

  auto buffer = std::make_shared<DataBuffer<RawData>>(factory.buffer_config, factory.data_config, true);
  auto parser = MakeParser(model->lidar_type, name, calib, buffer, use_device_time, replay);

  if (replay) {
    IPCDriverConfig ipc;
    ipc.channel_name = name;
    ipc.use_frame_stamp = use_ipc_stamp;
    ipc.frame_size = static_cast<std::int32_t>(model->packet_size);
    factory.driver_type = IPC;
    factory.driver_config = Any(ipc);
  } else {
    SocketDriverConfig socket;
    socket.packet_check = model->accepts;
    socket.source_ip = calib.ip_addr;
    socket.port = calib.port;
    socket.time_offset_ns = 0;
    socket.packet_size = model->packet_size;
    // A configured size of 0 means not set and selects the model's one-second default.
    socket.receive_buffer_bytes =
        calib.receive_buffer_bytes != 0 ? calib.receive_buffer_bytes : DefaultReceiveBufferBytes(*model);
    socket.gather_pause_us = kGatherPauseUs;
    // Holds the buffer, as the callbacks the factory binds do.
    socket.shed_count = [shed_from = buffer]() { return shed_from->Shed(); };
    factory.driver_type = SOCKET;
    factory.driver_config = Any(socket);
  }
  auto driver = DriverFactory::create_driver<RawData>(factory, buffer);
  if (!driver) {
    ORV_ERROR(kTag) << name << ": no driver could be created; lidar not built";
    return;
  }
  // The local buffer pointer may be moved away because the parser and the driver's callbacks have
  // their own copies. AddDumper has to come after this call: it reads the pipeline's buffer and
  // adds nothing while that is null.
  pipeline_->Assemble(std::move(buffer), std::move(driver));
  pipeline_->set_parser(std::move(parser));
  pipeline_->AddDumper(name, config.dumper_config);
}

LidarSensor::~LidarSensor() = default;

adStatus_t LidarSensor::Start() { return pipeline_->Start(); }

adStatus_t LidarSensor::Stop() { return pipeline_->Stop(); }

adStatus_t LidarSensor::Join() { return pipeline_->Join(); }

// The constructor sets driver and parser together at its end, so the answer does not change during
// the facade's life.
bool LidarSensor::IsBuilt() const { return pipeline_->assembled() && pipeline_->parser() != nullptr; }

const std::shared_ptr<DataBuffer<RawData>>& LidarSensor::buffer() const { return pipeline_->buffer(); }

const std::shared_ptr<LidarParserBase>& LidarSensor::parser() const { return pipeline_->parser(); }

const std::shared_ptr<Dumper<RawData>>& LidarSensor::dumper() const { return pipeline_->dumper(); }

bool LidarSensor::RecordingFailed() const { return pipeline_->RecordingFailed(); }

adStatus_t LidarSensor::GetAllPoints(std::uint64_t* timestamp, LidarCloud* cloud, bool for_fusion,
                                     bool allow_undist, const PoseMap* poses) {
  if (!IsBuilt()) return LoggedStatus(AD_STATUS_INTERNAL_ERROR);
  return LoggedStatus(parser()->GetAllPoints(timestamp, cloud, for_fusion, allow_undist, poses));
}

// False also stands for an unbuilt facade and for a parser without a lidar buffer, where there is
// nothing to clear.
bool LidarSensor::ClockWentBack(std::uint64_t clock_ns) {
  if (!IsBuilt() || parser()->lidar_buffer() == nullptr) return false;
  return parser()->lidar_buffer()->ClearIfAheadOf(clock_ns);
}

// On an unbuilt facade the request is dropped without a log line and the callback is destroyed
// uncalled, so a caller that waits for it should check IsBuilt first.
void LidarSensor::SetWholeRevolutionsOnly(bool on, std::function<void()> on_revolution) {
  if (IsBuilt()) parser()->SetWholeRevolutionsOnly(on, std::move(on_revolution));
}

// When the facade is unbuilt the parser is not asked and receive_ns is left unwritten; read it
// only after true.
bool LidarSensor::QueuedRevolution(std::uint64_t* receive_ns) {
  return IsBuilt() && parser()->QueuedRevolution(receive_ns);
}

// The identity stands for no motion, so points transformed with it stay where they are.
Eigen::Matrix4f LidarSensor::MotionBetween(std::uint64_t from_ns, std::uint64_t to_ns) {
  return IsBuilt() ? parser()->MotionBetween(from_ns, to_ns) : Eigen::Matrix4f::Identity();
}

bool LidarSensor::NextRevolution() { return IsBuilt() && parser()->NextRevolution(); }

// 0 can mean that nothing was dropped or that the facade is unbuilt.
std::uint64_t LidarSensor::DropRevolutionsReceivedBefore(std::uint64_t receive_ns) {
  return IsBuilt() ? parser()->DropRevolutionsReceivedBefore(receive_ns) : 0;
}

std::uint64_t LidarSensor::LastHandedOutPacket() const { return IsBuilt() ? parser()->LastHandedOutPacket() : 0; }

LidarSensor::Statistics LidarSensor::statistics() const {
  Statistics s;
  if (!IsBuilt()) return s;
  // Only a DriverSocket has these two counters. With another driver, as in replay, the cast gives
  // null and both keep their initial values, while the parser's statistics are still filled in.
  if (const auto* socket = dynamic_cast<const DriverSocket*>(pipeline_->driver().get())) {
    const DriverSocket::Statistics d = socket->statistics();
    s.accepted = d.accepted;
    s.kernel_drops = d.kernel_drops;
  }
  s.parser = parser()->statistics();
  return s;
}

// Without a dumper this returns success, even on an unbuilt facade, where Start returns an error.
adStatus_t LidarSensor::StartDumper() { return pipeline_->StartDumper(); }

adStatus_t LidarSensor::StopDumper() { return pipeline_->StopDumper(); }

}  // namespace sensor
}  // namespace orvanta
