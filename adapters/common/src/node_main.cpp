#include "ros_common/node_main.h"

#include <signal.h>

#include <ros/master.h>
#include <ros/this_node.h>
#include <ros/xmlrpc_manager.h>

#include <atomic>
#include <boost/lexical_cast.hpp>
#include <chrono>
#include <cstring>
#include <thread>

#include "groundwork/file_system.h"
#include "ros_common/log_lines.h"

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

// Waits until the master answers; false when a stop came first.
bool WaitForMaster(const std::string& logger) {
  bool told = false;
  while (!StopRequested()) {
    if (ros::master::check()) {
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

// One call to the master without waiting for it: false when it did not
// answer; else its status code (1: success) and value.
bool AskMaster(const std::string& method, const std::string& argument, int* code, XmlRpc::XmlRpcValue* value) {
  XmlRpc::XmlRpcValue request;
  XmlRpc::XmlRpcValue response;
  XmlRpc::XmlRpcValue payload;
  request[0] = ros::this_node::getName();
  request[1] = argument;
  // False both when the master is unreachable and when it answered with an
  // error code; only an answer carries the code.
  ros::master::execute(method, request, response, payload, false);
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

}  // namespace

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

void ShutdownRos() {
  g_watch_ends.store(true);
  if (g_master_watch != nullptr) {
    g_master_watch->join();
    delete g_master_watch;
    g_master_watch = nullptr;
  }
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
