// Test support for tests against the fixture's ROS master (see
// orvanta_add_ros_master_fixture): the environment of the master for this
// process and its children, a bounded start of a test node, and child
// processes that are always reaped.
//
//   ASSERT_TRUE(orvanta::ros_testing::InitTestNode("my_test"));
//   orvanta::ros_testing::ChildProcess node(PROGRAM, {"__name:=x"});
//   auto status = node.WaitExit(60.0);
#pragma once

#include <fcntl.h>
#include <ros/network.h>
#include <ros/ros.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xmlrpcpp/XmlRpcClient.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orvanta {
namespace ros_testing {

/// Points ROS_MASTER_URI, ROS_IP, ROS_HOME and ROS_LOG_DIR of this process
/// (and so of its children) at the fixture's master; false when the fixture
/// is missing.
inline bool UseFixtureMaster(std::string* port_out = nullptr) {
  const char* dir = std::getenv("ORVANTA_ROS_MASTER_DIR");
  if (dir == nullptr) return false;
  std::ifstream in(std::string(dir) + "/port");
  std::string port;
  if (!(in >> port)) return false;
  ::setenv("ROS_MASTER_URI", ("http://127.0.0.1:" + port).c_str(), 1);
  ::setenv("ROS_IP", "127.0.0.1", 1);
  ::unsetenv("ROS_HOSTNAME");
  ::setenv("ROS_HOME", (std::string(dir) + "/ros_home").c_str(), 1);
  ::setenv("ROS_LOG_DIR", (std::string(dir) + "/ros_home/log").c_str(), 1);
  ::setenv("ROSCONSOLE_STDOUT_LINE_BUFFERED", "1", 1);
  if (port_out != nullptr) *port_out = port;
  return true;
}

/// ros::init with an anonymous name and ros::start, but only once the master
/// answered: a node started without a master would wait for it for ever.
inline bool InitTestNode(const std::string& name) {
  if (!UseFixtureMaster()) return false;
  ros::M_string remappings;
  ros::init(remappings, name, ros::init_options::AnonymousName | ros::init_options::NoSigintHandler);
  if (!ros::master::check()) return false;
  ros::start();
  return true;
}

/// Polls `done` every 10 ms until it holds or `seconds` of wall time passed.
inline bool WaitFor(const std::function<bool()>& done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

/// The topics on which node `node` (its full name) sends to a subscriber,
/// from the node's own bus information: a subscriber is listed there once the
/// node answered its connection, so that every message published afterwards
/// reaches it. Empty when the node cannot be asked.
inline std::vector<std::string> TopicsWithSubscribers(const std::string& node) {
  using XmlRpc::XmlRpcValue;
  XmlRpcValue args, result, payload;
  args[0] = ros::this_node::getName();
  args[1] = node;
  if (!ros::master::execute("lookupNode", args, result, payload, false)) return {};
  std::string host;
  std::uint32_t port = 0;
  if (payload.getType() != XmlRpcValue::TypeString || !ros::network::splitURI(std::string(payload), host, port)) {
    return {};
  }
  XmlRpc::XmlRpcClient client(host.c_str(), static_cast<int>(port), "/");
  XmlRpcValue request, response;
  request[0] = ros::this_node::getName();
  const bool answered = client.execute("getBusInfo", request, response);
  client.close();
  // [code, message, [[connection id, peer, direction, transport, topic, ...], ...]]
  std::vector<std::string> topics;
  if (!answered || response.getType() != XmlRpcValue::TypeArray || response.size() < 3 ||
      response[2].getType() != XmlRpcValue::TypeArray) {
    return topics;
  }
  for (int i = 0; i < response[2].size(); ++i) {
    XmlRpcValue& link = response[2][i];
    if (link.getType() == XmlRpcValue::TypeArray && link.size() >= 5 && link[2].getType() == XmlRpcValue::TypeString &&
        std::string(link[2]) == "o" && link[4].getType() == XmlRpcValue::TypeString) {
      topics.push_back(std::string(link[4]));
    }
  }
  return topics;
}

/// A program run as a child with this process's environment, its standard
/// output and error going to `output_path` when one is given. The destructor
/// kills and reaps a child that is still running.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::string& output_path = std::string()) {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (!output_path.empty()) {
      ::posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool Signal(int signo) const { return pid_ > 0 && ::kill(pid_, signo) == 0; }

  /// The wait status once the child ended, or nothing after `seconds`.
  std::optional<int> WaitExit(double seconds) {
    if (pid_ <= 0) return std::nullopt;
    const bool ended = WaitFor(
        [&] {
          if (!exited_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
          return exited_;
        },
        seconds);
    if (!ended) return std::nullopt;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

/// How many times `what` (not empty) occurs in `text`, without overlaps.
inline std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

/// The sum of the numbers written just before each occurrence of `what` (not
/// empty) in `text`: "2 cycles skipped" counts 2 for " cycles skipped". A
/// node's periodic loss lines split their counts over the intervals they
/// fell in.
inline std::uint64_t SumOfCountsBefore(const std::string& text, const std::string& what) {
  std::uint64_t total = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
    std::size_t digits = at;
    while (digits > 0 && text[digits - 1] >= '0' && text[digits - 1] <= '9') --digits;
    if (digits < at) total += std::stoull(text.substr(digits, at - digits));
  }
  return total;
}

/// The whole text of a file; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace ros_testing
}  // namespace orvanta
