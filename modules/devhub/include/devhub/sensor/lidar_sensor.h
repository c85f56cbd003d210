// LidarSensor: the pipeline of one lidar. It owns the raw packet buffer, the
// driver that fills it (the UDP socket driver, or in replay mode the
// shared-memory driver reading the channel named after the lidar), the model
// parser chosen from the calibration's lidar type and, when recording is
// configured, a dumper of the same buffer.
//
// The facade holds no thread and no lock of its own; all of its operations
// are called from one controlling thread. Start starts the driver, then the
// parser (a parser that does not start takes the driver back); Stop stops the
// parser, stops the buffer (waking every waiter), then the driver and the
// dumper; Join joins parser, driver and dumper. Stop and Join go through
// every part even when one fails and return the first failure. A facade is
// started once and stopped once (the buffer's stop is final). The destructor
// stops and joins whatever still runs.
//
// A calibration the facade cannot serve (unknown lidar type, buffer size out
// of range) builds nothing: the construction logs why, and every later
// operation returns -4 without touching the missing parts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "devhub/data_type.h"
#include "devhub/driver_factory/driver_base.h"
#include "devhub/dumper/dumper.h"
#include "devhub/parser/lidar/lidar_parser_base.h"
#include "devhub/sensor_config.h"
#include "devhub/util/data_buffer.h"
#include "groundwork/status.h"
#include "serialization/sensor_config_serialize.h"

namespace orvanta {
namespace sensor {

template <typename T, typename Parser>
class SensorPipeline;

/// One row of the lidar model table.
struct LidarModelInfo {
  const char* lidar_type;           ///< calibration lidar_type, matched exactly
  std::uint32_t packet_size;        ///< largest accepted datagram; sizes pool, channel frames
  bool (*accepts)(std::uint32_t);   ///< datagram length test of the socket driver
  bool hesai;                       ///< the parser takes the time-source flags
  std::uint32_t packets_per_second;  ///< datagrams the model sends per second (single return, 10 Hz)
};

/// The receive buffer a lidar's socket asks for when its calibration names
/// none: one second of the model's datagrams. The kernel doubles the request
/// for its bookkeeping, so the queue holds at least half a second even where
/// each datagram costs it twice its length, or where dual-return modes double
/// the traffic.
std::uint32_t DefaultReceiveBufferBytes(const LidarModelInfo& model);

/// The model row of `lidar_type`, or null when no parser serves it.
const LidarModelInfo* FindLidarModel(const std::string& lidar_type);
/// Every lidar_type a parser serves, in table order, joined by ", ".
std::string SupportedLidarTypes();

class LidarSensor {
 public:
  LidarSensor(const std::string& name, const sensorconfig::StructLidarCalib& calib, const DumperConfig& dumper_config,
              bool use_device_time, bool replay, bool use_ipc_stamp);
  ~LidarSensor();
  LidarSensor(const LidarSensor&) = delete;
  LidarSensor& operator=(const LidarSensor&) = delete;

  adStatus_t Start();
  adStatus_t Stop();
  adStatus_t Join();
  adStatus_t GetAllPoints(std::uint64_t* timestamp, LidarCloud* cloud, bool for_fusion, bool allow_undist,
                          const PoseMap* poses);
  /// The caller's clock went back to `clock_ns` (a replay started over): a
  /// kept revolution stamped well after it belongs to the pass the clock
  /// left and is dropped, so it is never handed out again. Same thread as
  /// GetAllPoints. Whether one was dropped.
  bool ClockWentBack(std::uint64_t clock_ns);
  /// The parser's whole-revolution mode (before Start), the newest packet
  /// its last GetAllPoints call handed out, the step to the next queued
  /// revolution and the drop of stale ones (LidarParserBase); off, 0 and
  /// false when the pipeline was not built. Same thread as GetAllPoints.
  void SetWholeRevolutionsOnly(bool on, std::function<void()> on_revolution = {});
  std::uint64_t LastHandedOutPacket() const;
  /// Whole-revolution mode: the receive stamp of the revolution the next
  /// GetAllPoints hands out; false when none is queued. Same thread as
  /// GetAllPoints.
  bool QueuedRevolution(std::uint64_t* receive_ns);
  /// Moves points compensated to `from_ns` in the vehicle frame to `to_ns`
  /// (the vehicle's motion between them); the identity when the lidar does
  /// not compensate. Same thread as GetAllPoints.
  Eigen::Matrix4f MotionBetween(std::uint64_t from_ns, std::uint64_t to_ns);
  bool NextRevolution();
  std::uint64_t DropRevolutionsReceivedBefore(std::uint64_t receive_ns);
  adStatus_t StartDumper();
  adStatus_t StopDumper();
  /// The dumper's run ended on a failed write of the record file (false
  /// without a dumper).
  bool RecordingFailed() const;

  /// Counts since construction of what the lidar's path received and shed:
  /// the socket driver's datagram counts (zero in replay mode) and the
  /// parser's. Any thread; all zero when the pipeline was not built.
  struct Statistics {
    std::uint64_t accepted = 0;          ///< datagrams the driver took
    std::uint64_t kernel_drops = 0;      ///< datagrams the kernel dropped for a full receive queue
    LidarParserBase::Statistics parser;  ///< decoded and shed by the parser
  };
  Statistics statistics() const;

  /// Whether the pipeline was built (a supported lidar type and buffer size).
  bool IsBuilt() const;
  /// The parts, for inspection; empty when not built.
  const std::shared_ptr<DataBuffer<RawData>>& buffer() const;
  const std::shared_ptr<LidarParserBase>& parser() const;
  const std::shared_ptr<Dumper<RawData>>& dumper() const;

 private:
  /// Buffer, driver, parser and dumper with their life cycle; never null.
  std::unique_ptr<SensorPipeline<RawData, LidarParserBase>> pipeline_;
};

}  // namespace sensor
}  // namespace orvanta
