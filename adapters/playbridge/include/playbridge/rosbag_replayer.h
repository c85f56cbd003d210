// Bag replayer: plays the messages of one or more ROS bag files on their
// recorded topics, paced by a time that someone else sets. The replay bridge
// sets it to the recorded stamp of every record entry it has just replayed, so
// bag messages come out together with the replayed device traffic; the bags
// never drive the time themselves.
//
//   RosbagReplayer bags("/data/a.bag#/data/b.bag", "/tf#/gps", 0);
//   bags.Start();               // -64 when the bags could not be prepared
//   bags.SetTime(stamp_ns);     // publishes every message up to stamp_ns
//   bags.Stop();
//
// Construction opens the bags (paths joined by '#'), merges their messages in
// time order from the earliest message plus the start offset, and advertises
// one publisher per caller id + topic on the private handle "~" of the current
// node (so relative bag topics land below the node's name, absolute ones keep
// their recorded names), latched when the recorded connection was. Any failure
// (no path, an empty path piece, a missing, unreadable or unindexed bag, no
// message in the window) is logged and leaves the replayer not ready; nothing
// is thrown.
//
// Threading: construction, Start, Stop and destruction belong to one owner
// thread. SetTime may be called from any thread (the record replayer's
// dispatching thread). Publishing happens only on the player thread, which
// waits on a condition variable until the set time reaches the next message's
// stamp; SetTime and Stop wake it. The destructor stops and joins it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "groundwork/status.h"

namespace orvanta {
namespace ros_ad {

class RosbagReplayer {
 public:
  /// `bags` and `topics` are lists joined by '#'; an empty topic list plays
  /// every topic. `start_offset_sec` skips that many seconds after the
  /// earliest message of all bags.
  RosbagReplayer(const std::string& bags, const std::string& topics, const int& start_offset_sec);
  ~RosbagReplayer();
  RosbagReplayer(const RosbagReplayer&) = delete;
  RosbagReplayer& operator=(const RosbagReplayer&) = delete;

  /// Starts the player thread: -64 (no init error) when not ready, -4 while
  /// it still plays, else 0. A player that has finished may be started again
  /// and plays from the first message.
  adStatus_t Start();
  /// Ends the player thread (also while it waits for time) and joins it;
  /// always 0.
  adStatus_t Stop();
  /// Sets the time in nanoseconds up to which messages are published.
  void SetTime(const std::uint64_t& t);

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ros_ad
}  // namespace orvanta
