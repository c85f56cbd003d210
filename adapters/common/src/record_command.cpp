/*
 * Turns /record_command messages into starts and stops of a set of record targets.
 * onRecordCommand() drops values and repeats that change nothing, SwitchAll() works through the
 * targets, and the result policy decides whether a failure keeps is_recording_ as it was.
 */
#include "ros_common/record_command.h"

#include <utility>

namespace orvanta {
namespace ros_ad {

// "/data" and "top" give "/data/top.dump.rec"; an empty path gives "/top.dump.rec", in the root
// folder.
std::string SensorRecordFile(const std::string& record_path, const std::string& sensor_name) {
  std::string path = record_path;
  if (path.empty() || path.back() != '/') path += '/';
  return path + sensor_name + ".dump.rec";
}

RecordSwitch::RecordSwitch(std::string label, RecordResultPolicy policy, RecordLog log)
    : label_(std::move(label)), policy_(policy), log_(std::move(log)) {}

void RecordSwitch::AddTarget(std::unique_ptr<RecordTarget> target) {
  // Null targets are dropped here, so the loops can dereference without a check.
  if (target) targets_.push_back(std::move(target));
}

bool RecordSwitch::AnyRecordingFailed() const {
  for (const auto& target : targets_) {
    if (target->RecordingFailed()) return true;
  }
  return false;
}

bool RecordSwitch::is_recording() const { return is_recording_.load() && !AnyRecordingFailed(); }

adStatus_t RecordSwitch::SwitchAll(bool start) {
  adStatus_t first_failure = AD_STATUS_SUCCESS;
  const bool restart = start && is_recording_.load();
  for (auto& target : targets_) {
    // Switched on again after a failed write: only the failed dumpers start.
    if (restart && !target->RecordingFailed()) continue;
    const adStatus_t status = start ? target->StartDumper() : target->StopDumper();
    // The loop goes on after a failure, so the other targets still switch; the first failure is
    // the one returned.
    if (status != AD_STATUS_SUCCESS && first_failure == AD_STATUS_SUCCESS) first_failure = status;
  }
  return first_failure;
}

void RecordSwitch::onRecordCommand(std::int8_t data) {
  if (data != 0 && data != 1) return;
  if (off_) {
    const auto& say = off_by_design_ ? log_.info : log_.error;
    if (data == 1 && say) say(label_ + " recorder not started: recording is off " + off_why_ + ".");
    return;
  }
  const bool start = data == 1;
  // A start looks at is_recording(), which a failed target turns false, so it can restart that
  // target. A stop looks at the bare flag, so a recording with a failed target can still be
  // stopped.
  if (start ? is_recording() : !is_recording_.load()) return;

  const adStatus_t status = SwitchAll(start);
  if (policy_ == RecordResultPolicy::kTestResults && status != AD_STATUS_SUCCESS) {
    // Recording keeps its previous value, so the next command retries.
    if (log_.error) log_.error(start ? "Failed to start recorder." : "Failed to stop recorder.");
    return;
  }
  is_recording_.store(start);
  if (log_.info) log_.info(label_ + (start ? " recorder start." : " recorder stop."));
}

// The callback holds this, so the switch must stay in place while the subscriber lives.
ros::Subscriber RecordSwitch::Subscribe(ros::NodeHandle& nh) {
  return nh.subscribe<std_msgs::Int8>("/record_command", 2,
                                      [this](const std_msgs::Int8::ConstPtr& msg) { onRecordCommand(msg->data); });
}

}  // namespace ros_ad
}  // namespace orvanta
