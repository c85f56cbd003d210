// Record commands: the "/record_command" handler that switches the dumpers of
// a sensor node's facades on (data 1) and off (data 0).
//
// Two result policies exist. Nodes with several facades (radar, lidar) switch
// every facade, ignore the results and always report "start"/"stop". A node
// with one facade whose result matters (canbus) reports a failure and keeps
// its recording flag equal to what the dumper really does, so that a repeated
// command retries.
//
// A dumper whose recording ended on a failed write (a full disk) counts as not
// recording: is_recording() turns false, and a record command 1 starts that
// dumper again (the others keep their run).
//
// Threading: `onRecordCommand` runs on the node's callback thread; targets are
// added before the subscription exists. `is_recording` may be read from any
// thread.
#pragma once

#include <ros/ros.h>
#include <std_msgs/Int8.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "groundwork/status.h"

namespace orvanta {
namespace ros_ad {

/// The record file of sensor `sensor_name` in the folder `record_path`: the
/// folder, a "/" unless it already ends with one, then the name and
/// ".dump.rec" ("/data" and "/data/" both give "/data/top.dump.rec"; an empty
/// folder gives "/top.dump.rec"). Every node names its dumpers' files so.
std::string SensorRecordFile(const std::string& record_path, const std::string& sensor_name);

/// What a record command switches: a sensor facade's dumper. Both calls
/// return 0 without doing anything when the facade records nothing.
class RecordTarget {
 public:
  virtual ~RecordTarget() = default;
  virtual adStatus_t StartDumper() = 0;
  virtual adStatus_t StopDumper() = 0;
  /// The dumper's recording ended on a failed write.
  virtual bool RecordingFailed() const { return false; }
};

/// A facade (anything with StartDumper/StopDumper) as a record target. The
/// facade must outlive the target.
template <class Facade>
class FacadeRecordTarget : public RecordTarget {
 public:
  explicit FacadeRecordTarget(Facade* facade) : facade_(facade) {}
  adStatus_t StartDumper() override { return facade_->StartDumper(); }
  adStatus_t StopDumper() override { return facade_->StopDumper(); }
  bool RecordingFailed() const override {
    if constexpr (HasRecordingFailed<Facade>::value) {
      return facade_->RecordingFailed();
    } else {
      return false;
    }
  }

 private:
  template <class F, class = void>
  struct HasRecordingFailed : std::false_type {};
  template <class F>
  struct HasRecordingFailed<F, std::void_t<decltype(std::declval<const F&>().RecordingFailed())>> : std::true_type {};

  Facade* facade_;
};

enum class RecordResultPolicy {
  kIgnoreResults,  // switch every target, always report success
  kTestResults,    // report the first failure; recording follows the result
};

/// Where the switch's lines go: the radar node writes through the logging
/// front-end, the lidar and canbus nodes through rosconsole.
struct RecordLog {
  std::function<void(const std::string&)> info;
  std::function<void(const std::string&)> error;
};

class RecordSwitch {
 public:
  /// `label` begins the report lines: "Radar" gives "Radar recorder start.".
  RecordSwitch(std::string label, RecordResultPolicy policy, RecordLog log);

  /// Adds a target; targets are switched in the order they were added.
  void AddTarget(std::unique_ptr<RecordTarget> target);
  template <class Facade>
  void AddFacade(Facade* facade) {
    AddTarget(std::make_unique<FacadeRecordTarget<Facade>>(facade));
  }

  /// The node records nothing: a record command 1 then switches no target
  /// and logs "<label> recorder not started: recording is off " + `why` + ".",
  /// instead of reporting a start that writes nothing. That line is an ERROR
  /// (the command asks for what the node was set not to do), or an INFO when
  /// `by_design` (the node cannot record in the mode it runs in, as the
  /// lidar node while replaying, and the command went to every node). Call
  /// before subscribing.
  void SetRecordingOff(std::string why = "(enable_record is false)", bool by_design = false) {
    off_ = true;
    off_why_ = std::move(why);
    off_by_design_ = by_design;
  }

  /// 1 starts the dumpers unless recording, 0 stops them while recording,
  /// anything else does nothing (no log line either).
  void onRecordCommand(std::int8_t data);

  /// Switched on by a record command and no dumper's recording failed.
  bool is_recording() const;

  /// Subscribes the absolute topic "/record_command" (std_msgs/Int8, queue 2)
  /// on `nh` with this switch as the handler. The switch must outlive the
  /// returned subscriber (a wrapper declares the subscriber after the switch).
  ros::Subscriber Subscribe(ros::NodeHandle& nh);

 private:
  // Switches every target (on: only those not recording); the first non-zero
  // result, or 0.
  adStatus_t SwitchAll(bool start);
  bool AnyRecordingFailed() const;

  std::string label_;
  RecordResultPolicy policy_;
  RecordLog log_;
  std::vector<std::unique_ptr<RecordTarget>> targets_;
  std::atomic<bool> is_recording_{false};
  bool off_ = false;
  std::string off_why_;
  bool off_by_design_ = false;
};

}  // namespace ros_ad
}  // namespace orvanta
