#include "ros_common/node_main.h"

#include <signal.h>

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
      "any time; it then ends with 0 (-1 when a start-up or running step failed).\n";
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

namespace node_main_detail {

bool InitRos(int& argc, char** argv, const NodeProgram& program) {
  const RosArguments arguments = TakeRosArguments(argc, argv);
  return StartRos(arguments, program.node_name, program.logger);
}

void ShutdownRos() {
  if (ros::isStarted() && !ros::isShuttingDown()) ros::WallDuration(kLastMessagesGraceSeconds).sleep();
  ros::shutdown();
}

}  // namespace node_main_detail
}  // namespace ros_ad
}  // namespace orvanta
