// Test support: keeps every message of one topic, read from any thread.
#pragma once

#include <ros/ros.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace orvanta {
namespace ros_testing {

template <class M>
class Collector {
 public:
  Collector(ros::NodeHandle& nh, const std::string& topic)
      : subscriber_(nh.subscribe(topic, 100, &Collector::On, this)) {}
  std::vector<M> All() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }
  std::size_t Count() { return All().size(); }

 private:
  void On(const typename M::ConstPtr& msg) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(*msg);
  }
  std::mutex mutex_;
  std::vector<M> items_;
  ros::Subscriber subscriber_;
};

}  // namespace ros_testing
}  // namespace orvanta
