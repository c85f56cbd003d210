/*
 * Feeds node states from ROS into the monitoring library and drives it from a timer. Each message
 * is converted to a library record and appended under the topic name. Each tick runs the manager's
 * plugins, prints the resulting batch and passes it to the callback. init must succeed before
 * ticks do any work.
 */
#include "monitor_wrapper.h"

#include <iostream>
#include <string>
#include <utility>

#include "groundwork/log.h"
#include "manager/plugin_node_status.h"
#include "manager/plugin_resource.h"
#include "utils/data_parser_map.h"

namespace {

using orvanta::monitor::AnyBufferNode;
using orvanta::monitor::NodeStateInfo;

// Used both to subscribe and as the key for the manager's init and append_data, so the two sides
// must keep the same name.
constexpr const char* kTopic = "node_state";
// Links the topic's entry in the manager's list to the visitor registered for it.
constexpr const char* kTypeName = "NodeStateInfo";

std::uint64_t WallNowNs() {
  const ros::WallTime now = ros::WallTime::now();
  // The seconds are widened before the multiplication: 1700000000 s become 1.7e18 ns, far beyond
  // 32 bits.
  return static_cast<std::uint64_t>(now.sec) * 1000000000ull + now.nsec;
}

// Recovers the typed record from the library's type-erased buffer node. An absent node, an empty
// one or one holding another type gives null.
std::shared_ptr<NodeStateInfo> VisitNodeState(const std::shared_ptr<AnyBufferNode>& node) {
  if (!node || node->data == nullptr) return nullptr;
  auto* holder = dynamic_cast<AnyBufferNode::Holder<NodeStateInfo>*>(node->data);
  return holder == nullptr ? nullptr : holder->value;
}

}  // namespace

std::shared_ptr<NodeStateInfo> ToNodeStateRecord(const ad_monitor_msgs::NodeStateInfo& msg) {
  auto record = std::make_shared<NodeStateInfo>();
  record->name = msg.name;
  record->status = static_cast<orvanta::monitor::NodeStatus>(msg.status);
  record->pid = static_cast<std::int32_t>(msg.pid);
  record->is_nodelet = msg.is_nodelet != 0;
  record->wall_time_ns = msg.wall_time_ns;
  return record;
}

MonitorWrapper::MonitorWrapper(const ros::NodeHandle& nh) : nh_(nh) {}

bool MonitorWrapper::init() {
  manager_ = std::make_shared<orvanta::monitor::MonitorManger>();
  // The plugins are registered only after the manager accepted its topics. The timer comes last,
  // so a failed init leaves none running.
  if (init_topic() && init_plugins()) {
    timer_ = nh_.createWallTimer(ros::WallDuration(0.1), &MonitorWrapper::on_timer, this, /*oneshot=*/false,
                             /*autostart=*/true);
    inited_ = true;
    return true;
  }
  ORV_ERROR("MONITOR_WRAPPER") << "MonitorWrapper Init failed!";
  return false;
}

void MonitorWrapper::set_callback(const SummaryCallback& callback) { callback_ = callback; }

bool MonitorWrapper::init_topic() {
  // With a queue of 10, ROS drops the oldest waiting messages when the callbacks fall behind.
  subscriber_ = nh_.subscribe(kTopic, 10, &MonitorWrapper::on_node_state_info, this);
  const std::vector<std::pair<std::string, std::string>> topics{{kTopic, kTypeName}};
  orvanta::monitor::DataParser<NodeStateInfo>::instance().register_visitor(kTypeName, VisitNodeState);
  return manager_->init(topics);
}

bool MonitorWrapper::init_plugins() {
  // Created first because the resource plugin below asks it for the node names.
  auto node_status = std::make_shared<orvanta::monitor::PluginNodeStatus>();
  if (!manager_->register_plugin(node_status)) {
    ORV_ERROR("MONITOR_WRAPPER") << "register plugin: PluginNodeStatus failed";
    return false;
  }
  // The function keeps the node-status plugin alive as long as the resource
  // plugin holds it; it runs inside proc, under the manager's lock.
  auto resource = std::make_shared<orvanta::monitor::PluginResource>(
      [node_status] { return node_status->get_all_nodes_name(); });
  const bool registered = manager_->register_plugin(resource);
  if (!registered) {
    ORV_ERROR("MONITOR_WRAPPER") << "register plugin: PluginResource failed";
  }
  return registered;
}

void MonitorWrapper::on_timer(const ros::WallTimerEvent& /*event*/) {
  if (!inited_ || !manager_) return;
  // One clock reading is handed to the manager for the whole tick.
  const std::vector<orvanta::monitor::MonitorSummary> batch = manager_->proc(WallNowNs());
  for (const auto& summary : batch) {
    std::cout << summary.type << ": " << summary.summary_data << "\n" << std::flush;
  }
  // The service stamps the batch with the time of the hand-over, after the
  // printing, not with the time the plugins were given.
  if (callback_) callback_(WallNowNs(), batch);
}

void MonitorWrapper::on_node_state_info(const ad_monitor_msgs::NodeStateInfo::ConstPtr& msg) {
  if (!manager_) return;
  // The record is a fresh copy of the fields, so the library does not hold on to the ROS message.
  manager_->append_data<NodeStateInfo>(kTopic, ToNodeStateRecord(*msg));
}
