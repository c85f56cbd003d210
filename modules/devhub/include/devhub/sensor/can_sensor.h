// CanSensor: the pipeline of the vehicle's drive-by-wire CAN bus. It owns a
// buffer of CAN frames, the driver that fills it (a CAN driver, or in replay
// mode the shared-memory driver reading channel "canbus" in 14-byte records),
// the vehicle model that decodes reports and sends the by-wire commands on its
// own timers, and, when recording is configured, a dumper of topic "canbus".
//
// Start starts the driver, then the vehicle model (a model that does not start
// takes the driver back), and waits (outside replay) until the model has
// decoded a first report; Receive checks that consecutive reports are not too
// far apart; TakeReports hands out every decoded report once, in order.
// Stop and Join go through every part even when one fails and return the
// first failure.
// All operations are called from one controlling thread; the destructor
// stops and joins. A configuration the facade cannot serve (unknown CAN
// client or vehicle type) builds nothing: the construction logs why and every
// later operation returns -4.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "devhub/parser/canbus/vehicle_types.h"
#include "devhub/sensor_config.h"
#include "groundwork/status.h"

namespace orvanta {
namespace sensor {

/// Settings of the canbus facade.
struct CanbusProperty {
  double message_timer = 0.01;  ///< seconds between two polls of the canbus node
  bool enable_record = false;   ///< read by the node, not by the facade
  std::string record_path;      ///< read by the node, not by the facade
  VehicleProperty vehicle;
};

class CanSensor {
 public:
  CanSensor(const CanbusProperty& property, const DumperConfig& dumper_config, bool replay, bool use_ipc_stamp);
  ~CanSensor();
  CanSensor(const CanSensor&) = delete;
  CanSensor& operator=(const CanSensor&) = delete;

  adStatus_t Start();
  adStatus_t Stop();
  adStatus_t Join();
  /// Hands a command to the vehicle model; ignored (0) in replay mode.
  adStatus_t Update(const StructVehicleCmd& cmd);
  /// Copies the latest report; -57 in replay mode before a first report, -4
  /// when the report is more than 100 message_timer periods newer than the
  /// one the previous call saw (the report is copied out all the same).
  adStatus_t Receive(StructVehicleReport* report);
  /// Appends to `out` every report the vehicle model completed since the
  /// last call, in decode order, each once and with its own stamp: the frames
  /// of one stamp make one report, complete once a frame of another stamp
  /// was decoded or no frame came for `quiet_ns` (0: at once). `*pushed_out`
  /// (optional) counts the reports lost since the last call because the
  /// node took none while the model's queue of
  /// kVehicleReportQueueCapacity was full; `*late_frames` (optional) the
  /// frames since the last call that came after their report was complete
  /// (it went out without them; the next report carries them). In a replay,
  /// `replay_clock_ns` (the node's clock; 0 live) must have passed a report's
  /// stamp, and no frame may wait in the replay channel, before the quiet
  /// time completes it: a replay paused or held back between two frames of
  /// one cycle does not cut the cycle short. 0, or -4 when not built.
  adStatus_t TakeReports(std::uint64_t quiet_ns, std::vector<StructVehicleReport>* out,
                         std::uint64_t* pushed_out = nullptr, std::uint64_t* late_frames = nullptr,
                         std::uint64_t replay_clock_ns = 0);
  adStatus_t StartDumper();
  adStatus_t StopDumper();
  /// The dumper's run ended on a failed write of the record file (false
  /// without a dumper).
  bool RecordingFailed() const;

  /// Whether the pipeline was built.
  bool IsBuilt() const;
  /// The report timeout in ns: 100 message_timer periods.
  std::uint64_t ReportTimeoutNs() const;

  class CanSensorImpl;

 private:
  std::unique_ptr<CanSensorImpl> impl_;
};

}  // namespace sensor
}  // namespace orvanta
