#include "ros_common/node_main.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ros/master.h>
#include <ros/this_node.h>
#include <ros/xmlrpc_manager.h>
#include <xmlrpcpp/XmlRpcClient.h>

#include <atomic>
#include <boost/lexical_cast.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "groundwork/file_system.h"
#include "ros_common/log_lines.h"

// roscpp's own (exported, not in its headers) set-up of the master's address
// from the "__master" remapping, which ros::init calls: the one way to point
// roscpp's later calls to the master elsewhere.
namespace ros {
namespace master {
void init(const M_string& remappings);
}  // namespace master
}  // namespace ros

namespace orvanta {
namespace ros_ad {

namespace {

// The flag lives with the foundations so that the libraries' long reads (a
// configuration from a pipe) end on the same request.
extern "C" void OnStopSignal(int /*signo*/) { common::utils::RequestProcessStop(); }

// Between two questions to an absent master; the stop flag is watched in
// slices of it, so a signal ends the wait at once.
constexpr int kMasterRetryMs = 500;
constexpr int kStopWatchMs = 20;

// Sleeps about `ms`, less when a stop is requested meanwhile.
void SleepWatchingStop(int ms) {
  for (int slept = 0; slept < ms && !StopRequested(); slept += kStopWatchMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kStopWatchMs));
  }
}

// The longest one call to the master may take on the master watch and on
// the way out: roscpp's own calls wait for an answer without a limit, and a
// master that accepts connections but does not answer (stopped, overloaded)
// would hold the caller for ever.
constexpr double kMasterCallSeconds = 1.5;

// True when the master answers getPid within `seconds`.
bool MasterAnswers(double seconds, const std::function<bool()>& give_up) {
  XmlRpc::XmlRpcValue request;
  XmlRpc::XmlRpcValue response;
  request[0] = ros::this_node::getName();
  return CallMaster("getPid", request, &response, seconds, give_up) &&
         response.getType() == XmlRpc::XmlRpcValue::TypeArray && response.size() == 3 &&
         response[0].getType() == XmlRpc::XmlRpcValue::TypeInt && static_cast<int>(response[0]) == 1;
}

// Waits until the master answers; false when a stop came first.
bool WaitForMaster(const std::string& logger) {
  bool told = false;
  while (!StopRequested()) {
    if (MasterAnswers(kMasterCallSeconds, [] { return StopRequested(); })) {
      if (told) {
        ROS_LOG_STREAM(::ros::console::levels::Info, logger,
                       "the ROS master at " << ros::master::getURI() << " answered");
      }
      return true;
    }
    if (!told) {
      ROS_LOG_STREAM(
          ::ros::console::levels::Warn, logger,
          "no ROS master at " << ros::master::getURI() << " (ROS_MASTER_URI): waiting for it; SIGINT or SIGTERM stops");
      told = true;
    }
    SleepWatchingStop(kMasterRetryMs);
  }
  return false;
}

// Between two questions of the master watch.
constexpr int kMasterWatchMs = 1000;

std::atomic<bool> g_master_replaced{false};
std::atomic<bool> g_watch_ends{false};
// Never destroyed while it runs: a program that ends without ShutdownRos
// must not end in std::terminate.
std::thread* g_master_watch = nullptr;

// The logger of the program's ROS lines, set by StartRos.
std::string g_logger = "ros";  // NOLINT(runtime/string)
// Set once the way out decided whether the master answers.
std::once_flag g_leave_master_once;

// One call to the master, given up after kMasterCallSeconds or when the watch
// ends: false when it did not answer; else its status code (1: success) and
// value.
bool AskMaster(const std::string& method, const std::string& argument, int* code, XmlRpc::XmlRpcValue* value) {
  XmlRpc::XmlRpcValue request;
  XmlRpc::XmlRpcValue response;
  request[0] = ros::this_node::getName();
  request[1] = argument;
  if (!CallMaster(method, request, &response, kMasterCallSeconds,
                  [] { return StopRequested() || g_watch_ends.load(); })) {
    return false;
  }
  if (response.getType() != XmlRpc::XmlRpcValue::TypeArray || response.size() != 3 ||
      response[0].getType() != XmlRpc::XmlRpcValue::TypeInt) {
    return false;
  }
  *code = response[0];
  *value = response[2];
  return true;
}

// The master's /run_id: false when the master did not answer; empty when it
// has none (a master that roslaunch did not start).
bool AskRunId(std::string* run_id) {
  int code = 0;
  XmlRpc::XmlRpcValue value;
  if (!AskMaster("getParam", "/run_id", &code, &value)) return false;
  *run_id = code == 1 && value.getType() == XmlRpc::XmlRpcValue::TypeString ? static_cast<std::string>(value) : "";
  return true;
}

// Why the master that answers now is not the one this node registered with;
// empty while it is the same one or does not answer.
std::string NewMasterReason(const std::string& run_id_at_start) {
  int code = 0;
  XmlRpc::XmlRpcValue uri;
  if (!AskMaster("lookupNode", ros::this_node::getName(), &code, &uri)) return "";
  if (code != 1) return "this node is no longer registered there";
  if (run_id_at_start.empty()) return "";
  std::string run_id;
  if (!AskRunId(&run_id)) return "";
  if (run_id != run_id_at_start) return "its run id changed from " + run_id_at_start + " to \"" + run_id + "\"";
  return "";
}

// Sleeps about `ms`, less when a stop is requested or the watch is ended.
void SleepWatchingEnd(int ms) {
  for (int slept = 0; slept < ms && !StopRequested() && !g_watch_ends.load(); slept += kStopWatchMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kStopWatchMs));
  }
}

void RunMasterWatch(const std::string& logger) {
  // The node registered (its /rosout publisher, its logger services) in
  // ros::start with the master that answers now.
  std::string run_id;
  bool run_id_known = AskRunId(&run_id);
  while (!StopRequested() && !g_watch_ends.load()) {
    SleepWatchingEnd(kMasterWatchMs);
    if (StopRequested() || g_watch_ends.load()) break;
    if (!run_id_known) {
      run_id_known = AskRunId(&run_id);
      continue;
    }
    const std::string reason = NewMasterReason(run_id);
    if (reason.empty()) continue;
    ROS_LOG_STREAM(::ros::console::levels::Error, logger,
                   "the ROS master at " << ros::master::getURI() << " was restarted (" << reason
                                        << "): ending with -1 so that a supervisor starts this node again");
    g_master_replaced.store(true);
    RequestStop();
    break;
  }
}

// Ends the master watch: its calls to the master give up on g_watch_ends, so
// the join is bounded.
void EndMasterWatch() {
  g_watch_ends.store(true);
  if (g_master_watch != nullptr) {
    g_master_watch->join();
    delete g_master_watch;
    g_master_watch = nullptr;
  }
}

// A TCP port on 127.0.0.1 that is bound and never listened on, held until
// the process ends: every connection to it is refused at once. 0 when none
// could be had.
int RefusingLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    ::close(fd);
    return 0;
  }
  return ntohs(addr.sin_port);
}

void LeaveSilentMasterOnce() {
  EndMasterWatch();
  if (!ros::isStarted() || ros::isShuttingDown()) return;
  if (MasterAnswers(kMasterCallSeconds, [] { return false; })) return;
  // The unregistrations of the node's topics and services (the wrapper's
  // handles, ros::shutdown) would each wait for the master without a limit;
  // a refused connection fails them at once, and the node ends as usual.
  const std::string silent = ros::master::getURI();
  const int port = RefusingLoopbackPort();
  if (port != 0) ros::master::init({{"__master", "http://127.0.0.1:" + std::to_string(port) + "/"}});
  ROS_LOG_STREAM(::ros::console::levels::Warn, g_logger,
                 "the ROS master at " << silent << " does not answer (waited " << kMasterCallSeconds
                                      << " s): ending without unregistering this node from it");
}

}  // namespace

bool CallMaster(const std::string& method, const XmlRpc::XmlRpcValue& request, XmlRpc::XmlRpcValue* response,
                double seconds, const std::function<bool()>& give_up) {
  using Clock = std::chrono::steady_clock;
  XmlRpc::XmlRpcClient client(ros::master::getHost().c_str(), static_cast<int>(ros::master::getPort()), "/");
  // The answer stays in the client until executeCheckDone takes it.
  client.setKeepOpen(true);
  bool answered = false;
  if (client.executeNonBlock(method.c_str(), request)) {
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds));
    while (true) {
      if (client.executeCheckDone(*response)) {
        answered = response->valid();
        break;
      }
      if (Clock::now() >= end || give_up()) break;
      const Clock::time_point before = Clock::now();
      client._disp.work(0.05);
      // A connection the dispatcher dropped returns at once: no busy loop.
      if (Clock::now() - before < std::chrono::milliseconds(1)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kStopWatchMs));
      }
    }
  }
  client.close();
  return answered;
}

void InstallStopSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool StopRequested() { return common::utils::ProcessStopRequested(); }

void RequestStop() { common::utils::RequestProcessStop(); }

bool HelpRequested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

std::string NodeHelpText(const NodeProgram& program) {
  std::string text = program.program + ": " + program.summary + "\n\n";
  text += "usage: " + program.program + " [ROS arguments: __name:=NAME, _PARAMETER:=VALUE, FROM:=TO ...]\n";
  text += "       " + program.program + " --help\n\n";
  text += "Runs as the ROS node \"" + program.node_name + "\" on the master of ROS_MASTER_URI. ";
  if (program.params.empty()) {
    text += "It reads no parameters.\n";
  } else {
    text +=
        "Its private parameters\n(set in a launch or YAML file, with rosparam, or as _name:=value on the command "
        "line;\nthe README's \"Node parameters\" documents the same):\n\n";
    text += FormatParamDocs(program.params);
    text +=
        "\nA parameter of the wrong type or out of range stops the start with an error naming it.\n"
        "On the command line _name:=123 gives an integer and _name:=true a bool.\n";
  }
  text +=
      "\nWithout a reachable master it says so and waits for one. SIGINT or SIGTERM stop it at\n"
      "any time; it then ends with 0 (-1 when a start-up or running step failed). When the master\n"
      "it registered with is replaced by a new one (restarted), it logs one ERROR and ends with -1,\n"
      "for its supervisor (roslaunch respawn) to start it again.\n";
  return text;
}

RosArguments TakeRosArguments(int& argc, char** argv) {
  RosArguments arguments;
  int kept = 0;
  std::vector<char*> taken;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::size_t at = arg.find(":=");
    if (at == std::string::npos) {
      argv[kept++] = argv[i];
      continue;
    }
    taken.push_back(argv[i]);
    const std::string name = arg.substr(0, at);
    const std::string value = arg.substr(at + 2);
    if (name.size() >= 2 && name[0] == '_' && name[1] != '_') {
      arguments.private_params[name.substr(1)] = value;
    } else {
      arguments.remappings[name] = value;
    }
  }
  // As ros::init leaves them: the ROS arguments after the others.
  for (std::size_t i = 0; i < taken.size(); ++i) argv[kept + static_cast<int>(i)] = taken[i];
  argc = kept;
  return arguments;
}

void SetCommandLineParam(const std::string& name, const std::string& value) {
  const std::string key = ros::names::resolve("~" + name);
  try {
    ros::param::set(key, boost::lexical_cast<std::int32_t>(value));
    return;
  } catch (const boost::bad_lexical_cast&) {
  }
  try {
    ros::param::set(key, boost::lexical_cast<double>(value));
    return;
  } catch (const boost::bad_lexical_cast&) {
  }
  if (value == "true" || value == "True" || value == "TRUE") {
    ros::param::set(key, true);
  } else if (value == "false" || value == "False" || value == "FALSE") {
    ros::param::set(key, false);
  } else {
    ros::param::set(key, value);
  }
}

bool StartRos(const RosArguments& arguments, const std::string& node_name, const std::string& logger,
              std::uint32_t init_options) {
  g_logger = logger;
  ros::init(arguments.remappings, node_name, init_options | ros::init_options::NoSigintHandler);
  UseSystemLogLines();
  InstallStopSignalHandlers();
  if (!WaitForMaster(logger)) return false;
  for (const auto& [name, value] : arguments.private_params) SetCommandLineParam(name, value);
  ros::start();
  return true;
}

void WatchMaster(const std::string& logger) {
  if (g_master_watch != nullptr) return;
  g_master_watch = new std::thread(RunMasterWatch, logger);
}

bool MasterReplaced() { return g_master_replaced.load(); }

void LeaveSilentMaster() { std::call_once(g_leave_master_once, LeaveSilentMasterOnce); }

void ShutdownRos() {
  LeaveSilentMaster();
  if (ros::isStarted() && !ros::isShuttingDown()) ros::WallDuration(kLastMessagesGraceSeconds).sleep();
  ros::shutdown();
}

namespace node_main_detail {

bool InitRos(int& argc, char** argv, const NodeProgram& program) {
  const RosArguments arguments = TakeRosArguments(argc, argv);
  if (!StartRos(arguments, program.node_name, program.logger)) return false;
  WatchMaster(program.logger);
  return true;
}

}  // namespace node_main_detail
}  // namespace ros_ad
}  // namespace orvanta
