// Test support for the bag replayer and the bridge: bags written here with
// rosbag_storage, and a collector of std_msgs/String messages that keeps
// their order of arrival and the publisher's connection header.
#pragma once

#include <ros/ros.h>
#include <rosbag/bag.h>
#include <std_msgs/String.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace orvanta {
namespace ros_ad {
namespace bag_testing {

constexpr std::uint64_t kSec = 1000000000ull;

struct BagMessage {
  std::string topic;
  std::uint64_t stamp_ns;
  std::string data;
  std::string caller_id = "/recorder";
  bool latching = false;
};

inline ros::Time TimeOf(std::uint64_t ns) {
  ros::Time t;
  t.fromNSec(ns);
  return t;
}

/// Writes the messages (std_msgs/String) into a new bag at `path`, each with
/// a connection header naming its caller id and latching.
inline void WriteBag(const std::string& path, const std::vector<BagMessage>& messages) {
  rosbag::Bag bag(path, rosbag::bagmode::Write);
  for (const auto& m : messages) {
    auto header = boost::make_shared<ros::M_string>();
    (*header)["type"] = ros::message_traits::datatype<std_msgs::String>();
    (*header)["md5sum"] = ros::message_traits::md5sum<std_msgs::String>();
    (*header)["message_definition"] = ros::message_traits::definition<std_msgs::String>();
    (*header)["callerid"] = m.caller_id;
    (*header)["latching"] = m.latching ? "1" : "0";
    std_msgs::String msg;
    msg.data = m.data;
    bag.write(m.topic, TimeOf(m.stamp_ns), msg, header);
  }
  bag.close();
}

/// A topic name of this test process only: tests share one master.
inline std::string UniqueTopic(const std::string& name) {
  return "/t" + std::to_string(::getpid()) + "/" + name;
}

struct Received {
  std::string topic;
  std::string data;
  std::string latching;  // of the publisher's connection header
};

/// Subscribes topics and keeps every message in order of arrival.
class Collector {
 public:
  void Subscribe(ros::NodeHandle& nh, const std::string& topic) {
    using Event = ros::MessageEvent<std_msgs::String const>;
    ros::SubscribeOptions options;
    options.initByFullCallbackType<const Event&>(topic, 100, [this, topic](const Event& event) {
      const auto& header = event.getConnectionHeader();
      const auto latch = header.find("latching");
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back({topic, event.getMessage()->data, latch == header.end() ? "" : latch->second});
    });
    subscribers_.push_back(nh.subscribe(options));
  }
  std::vector<Received> All() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  std::vector<std::string> Data() {
    std::vector<std::string> out;
    for (const auto& r : All()) out.push_back(r.data);
    return out;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
  }
  /// Number of publishers connected to the subscription of `index`.
  std::uint32_t Publishers(std::size_t index) const { return subscribers_[index].getNumPublishers(); }

 private:
  std::mutex mutex_;
  std::vector<Received> received_;
  std::vector<ros::Subscriber> subscribers_;
};

}  // namespace bag_testing
}  // namespace ros_ad
}  // namespace orvanta
