// Test support: a replay clock the test drives on /clock (latched), for
// nodes started under /use_sim_time. It stands still, is set or jumps ahead
// by Set, and runs by RunUntil: every `kTickSeconds` of wall time it moves on
// by `rate` times that (a loaded machine only makes it run slower, never
// skip). A test whose node must keep up with the clock (a node that falls far
// behind its own clock rightly skips what it missed) passes `kept_up`: the
// clock then waits at each step until the node has caught up.
//
//   TestClock clock(nh);
//   clock.Set(ros::Time(1000, 0));
//   clock.RunUntil(ros::Time(1003, 0), 2.0);  // returns once it got there
#pragma once

#include <ros/ros.h>
#include <rosgraph_msgs/Clock.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace orvanta {
namespace ros_testing {

class TestClock {
 public:
  /// Wall time between two clock messages while running.
  static constexpr double kTickSeconds = 0.01;
  /// The longest RunUntil waits for a node to keep up at one step.
  static constexpr double kHangGuardSeconds = 60.0;

  explicit TestClock(ros::NodeHandle& nh) : publisher_(nh.advertise<rosgraph_msgs::Clock>("/clock", 1, true)) {}

  /// Publishes `t` (standing still there until the next call).
  void Set(const ros::Time& t) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ = t;
    rosgraph_msgs::Clock clock;
    clock.clock = t;
    publisher_.publish(clock);
  }
  ros::Time now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  /// Runs the clock at `rate` from where it stands until it reads `end`,
  /// then leaves it standing there. With `kept_up`, the clock moves on from
  /// t only once kept_up(t) holds (or after `kHangGuardSeconds` of wall time).
  void RunUntil(const ros::Time& end, double rate,
                const std::function<bool(const ros::Time&)>& kept_up = nullptr) {
    const ros::Duration step(kTickSeconds * rate);
    for (ros::Time t = now(); t < end;) {
      std::this_thread::sleep_for(std::chrono::duration<double>(kTickSeconds));
      if (kept_up) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(kHangGuardSeconds);
        while (!kept_up(t) && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::sleep_for(std::chrono::duration<double>(kTickSeconds));
        }
      }
      t = t + step > end ? end : t + step;
      Set(t);
    }
  }

 private:
  ros::Publisher publisher_;
  mutable std::mutex mutex_;
  ros::Time now_;
};

}  // namespace ros_testing
}  // namespace orvanta
