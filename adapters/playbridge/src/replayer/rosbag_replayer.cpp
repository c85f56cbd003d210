/*
 * Publishes the messages of one or more ROS bags once an outside clock reaches their recorded
 * times. Construction opens the bags, builds a view of them from the start offset on and
 * advertises the publishers. Start launches a thread that walks this view and sleeps before each
 * message until SetTime has moved the clock far enough. A setup failure is logged at construction
 * and reaches the caller as an error from Start. Stop, which the destructor also runs, wakes and
 * joins the thread before the view and the bags are released.
 */
#include "playbridge/rosbag_replayer.h"

#include <ros/ros.h>
#include <rosbag/bag.h>
#include <rosbag/exceptions.h>
#include <rosbag/query.h>
#include <rosbag/view.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "groundwork/log.h"
#include "replayer/bag_list.h"

namespace orvanta {
namespace ros_ad {
namespace {

constexpr const char* kTag = "REC_REPLAYER";
constexpr std::uint64_t kNsPerSec = 1000000000ull;

std::uint64_t ToNs(const ros::Time& t) { return static_cast<std::uint64_t>(t.sec) * kNsPerSec + t.nsec; }

// The earliest message time moved by the offset, kept inside what ros::Time
// can hold (a negative offset before time zero starts at zero).
ros::Time StartTime(const ros::Time& begin, int offset_sec) {
  // Signed arithmetic lets a negative offset be added. The largest ros::Time is about 4.29e18 ns,
  // below the signed 64-bit limit of about 9.22e18, so the casts keep the value.
  const std::int64_t begin_ns = static_cast<std::int64_t>(ToNs(begin));
  const std::int64_t max_ns = static_cast<std::int64_t>(ToNs(ros::TIME_MAX));
  const std::int64_t offset_ns = static_cast<std::int64_t>(offset_sec) * static_cast<std::int64_t>(kNsPerSec);
  std::int64_t start_ns = 0;
  // Compared by subtraction, so the sum is formed only when it fits into ros::Time. With begin at
  // 100 s an offset of 20 gives 120 s, and an offset of -150 gives -50 s, which is raised to 0
  // below.
  if (offset_ns > 0 && begin_ns > max_ns - offset_ns) {
    start_ns = max_ns;
  } else {
    start_ns = begin_ns + offset_ns;
  }
  if (start_ns < 0) start_ns = 0;
  ros::Time start;
  start.fromNSec(static_cast<std::uint64_t>(start_ns));
  return start;
}

std::string HeaderField(const rosbag::ConnectionInfo& connection, const std::string& field) {
  if (!connection.header) return std::string();
  const auto it = connection.header->find(field);
  return it == connection.header->end() ? std::string() : it->second;
}

}  // namespace

class RosbagReplayer::Impl {
 public:
  Impl(const std::string& bags, const std::string& topics, int start_offset_sec, const ros::NodeHandle& nh);
  ~Impl();

  adStatus_t Start();
  adStatus_t Stop();
  void SetTime(std::uint64_t t);

 private:
  bool Prepare(const std::string& bags, const std::string& topics);
  void threadWorker();
  void Play();

  std::atomic<bool> ready_{false};
  // Cleared by Stop and also by the player thread when it runs out of messages, so Start can be
  // called again after either.
  std::atomic<bool> running_{false};
  int start_offset_sec_;
  std::shared_ptr<std::thread> player_thread_;
  std::uint64_t current_time_ns_ = 0;  // guarded by mutex_
  ros::NodeHandle nh_;
  std::vector<std::string> bag_paths_;
  std::vector<std::shared_ptr<rosbag::Bag>> bags_;
  std::unique_ptr<rosbag::View> view_;  // reads from bags_; released before them
  std::map<std::string, ros::Publisher> publishers_;
  std::mutex mutex_;
  std::condition_variable time_changed_;
};

RosbagReplayer::Impl::Impl(const std::string& bags, const std::string& topics, int start_offset_sec,
                           const ros::NodeHandle& nh)
    : start_offset_sec_(start_offset_sec), nh_(nh) {
  // rosbag reports every failure by exception; none may reach the host.
  try {
    ready_.store(Prepare(bags, topics));
  } catch (const std::exception& e) {
    ORV_ERROR(kTag) << "Bag replay not ready: " << e.what();
  }
}

// Returns false when there is nothing to play or a bag cannot be opened. Bags opened up to that
// point stay in bags_ and are closed by the destructor.
bool RosbagReplayer::Impl::Prepare(const std::string& bags, const std::string& topics) {
  bag_paths_ = SplitHashList(bags);
  if (bag_paths_.empty()) return false;
  const std::vector<std::string> topic_list = SplitHashList(topics);

  for (const std::string& path : bag_paths_) {
    if (path.empty()) {
      ORV_ERROR(kTag) << "Empty bag file path in bag list \"" << bags << "\".";
      return false;
    }
    auto bag = std::make_shared<rosbag::Bag>();
    try {
      bag->open(path, rosbag::bagmode::Read);
    } catch (const rosbag::BagUnindexedException&) {
      ORV_ERROR(kTag) << "Bag file " << path << " is unindexed.  Run rosbag reindex.";
      return false;
    } catch (const rosbag::BagException& e) {
      ORV_ERROR(kTag) << "Bag file " << path << " cannot be opened: " << e.what();
      return false;
    }
    bags_.push_back(bag);
  }

  // Covers all topics, so the offset counts from the earliest message of all bags, whatever topics
  // are chosen. Bags beginning at 100 s and 103 s with an offset of 5 both play from 105 s.
  rosbag::View everything;
  for (const auto& bag : bags_) everything.addQuery(*bag);
  if (everything.size() == 0) {
    ORV_ERROR(kTag) << "No messages to play on specified topics.";
    return false;
  }
  const ros::Time start = StartTime(everything.getBeginTime(), start_offset_sec_);

  view_ = std::make_unique<rosbag::View>();
  for (const auto& bag : bags_) {
    // A TopicQuery with an empty list matches no connection, so "all topics" needs the query
    // without one.
    if (topic_list.empty()) {
      view_->addQuery(*bag, start, ros::TIME_MAX);
    } else {
      view_->addQuery(*bag, rosbag::TopicQuery(topic_list), start, ros::TIME_MAX);
    }
  }
  if (view_->size() == 0) {
    ORV_ERROR(kTag) << "No messages to play on specified topics.";
    return false;
  }

  for (const rosbag::ConnectionInfo* connection : view_->getConnections()) {
    // Connections with the same caller and topic, as from two bags of one system, share a
    // publisher. Play must build its key in the same way to find it.
    const std::string key = HeaderField(*connection, "callerid") + connection->topic;
    if (publishers_.count(key) != 0) continue;
    // The type comes from the recorded strings, so message types not compiled in can be published.
    // A queue size of 0 means an unlimited queue in roscpp.
    ros::AdvertiseOptions options(connection->topic, 0, connection->md5sum, connection->datatype,
                                  connection->msg_def);
    options.latch = HeaderField(*connection, "latching") == "1";
    publishers_[key] = nh_.advertise(options);
  }
  return true;
}

RosbagReplayer::Impl::~Impl() {
  Stop();
  view_.reset();
  for (const auto& bag : bags_) {
    try {
      bag->close();
    } catch (const std::exception& e) {
      ORV_ERROR(kTag) << "Closing a bag failed: " << e.what();
    }
  }
}

adStatus_t RosbagReplayer::Impl::Start() {
  if (!ready_.load()) {
    ORV_LOG_STATUS(AD_STATUS_NO_INIT_ERROR);
    return AD_STATUS_NO_INIT_ERROR;
  }
  if (running_.load()) {
    ORV_LOG_STATUS(AD_STATUS_INTERNAL_ERROR);
    return AD_STATUS_INTERNAL_ERROR;
  }
  // A thread that has finished is still joinable, and destroying a joinable std::thread terminates
  // the process.
  if (player_thread_ && player_thread_->joinable()) player_thread_->join();  // finished already
  // Set before the thread exists, since Play ends at once when it finds the flag false.
  running_.store(true);
  player_thread_ = std::make_shared<std::thread>(&Impl::threadWorker, this);
  return AD_STATUS_SUCCESS;
}

adStatus_t RosbagReplayer::Impl::Stop() {
  if (!player_thread_) return AD_STATUS_SUCCESS;
  {
    // The flag is atomic, yet it changes under the mutex: otherwise the player could test it, miss
    // the notification before falling asleep, and leave the join below waiting.
    std::lock_guard<std::mutex> lock(mutex_);
    running_.store(false);
  }
  time_changed_.notify_all();
  if (player_thread_->joinable()) player_thread_->join();
  player_thread_.reset();
  return AD_STATUS_SUCCESS;
}

void RosbagReplayer::Impl::SetTime(std::uint64_t t) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    current_time_ns_ = t;
  }
  time_changed_.notify_all();
}

void RosbagReplayer::Impl::threadWorker() {
  // A damaged chunk makes rosbag throw while reading; the replay of the bags
  // ends there instead of terminating the host.
  try {
    Play();
  } catch (const std::exception& e) {
    ORV_ERROR(kTag) << "Bag replay ended early: " << e.what();
  }
  running_.store(false);
}

// Begins at the start of the view on each run. With messages at 10.00, 10.05 and 10.30 s, SetTime
// at 10.10 s releases the first two in turn and the third keeps waiting.
void RosbagReplayer::Impl::Play() {
  for (const rosbag::MessageInstance& message : *view_) {
    if (!running_.load()) break;
    const std::uint64_t message_ns = ToNs(message.getTime());
    {
      std::unique_lock<std::mutex> lock(mutex_);
      time_changed_.wait(lock, [&] { return !running_.load() || current_time_ns_ >= message_ns; });
    }
    // The wait also ends on a stop, and without this test a message that is not yet due would go
    // out.
    if (!running_.load()) break;
    const std::string key = message.getCallerId() + message.getTopic();
    const auto it = publishers_.find(key);
    if (it == publishers_.end()) {
      ORV_ERROR(kTag) << "pass by pub: " << key;
      continue;
    }
    if (it->second) it->second.publish(message);
  }
}

RosbagReplayer::RosbagReplayer(const std::string& bags, const std::string& topics, const int& start_offset_sec)
    : impl_(std::make_shared<Impl>(bags, topics, start_offset_sec, ros::NodeHandle("~"))) {}

RosbagReplayer::~RosbagReplayer() = default;

adStatus_t RosbagReplayer::Start() { return impl_->Start(); }
adStatus_t RosbagReplayer::Stop() { return impl_->Stop(); }
void RosbagReplayer::SetTime(const std::uint64_t& t) { impl_->SetTime(t); }

}  // namespace ros_ad
}  // namespace orvanta
