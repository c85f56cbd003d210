// The `main` of every node program: --help, ros::init, the wait for the
// master, the wrapper, then its life cycle onInit -> onRunning -> onExit, with
// the progress and failure lines on the program's rosconsole logger.
//
// `--help` (or `-h`) prints what the program is and its parameters and ends
// with 0 before anything of ROS runs: no master is contacted, nothing is
// written.
//
// Without a reachable master a program says so once and waits for it;
// SIGINT or SIGTERM end that wait at once (status 0). roscpp itself would
// wait inside ros::init when private parameters are given on the command
// line (`_name:=value` is set on the master there) and inside the first node
// handle, in loops that no signal ends; so the `_name:=value` arguments are
// held back from ros::init and set, with roscpp's own typing, once the
// master answered.
//
// SIGINT and SIGTERM only ask the node to stop: ROS stays connected while
// onRunning returns and onExit (and the wrapper's destructor) send their last
// STOPPING and STOPPED states, so the monitor sees a normal stop. ROS is shut
// down afterwards, once those messages had time to leave. A wrapper's
// running loop therefore tests `NodeShouldRun()`, not only `ros::ok()`.
//
// A restarted master knows nothing of a running node: roscpp never registers
// again, so nobody could reach the node's topics any more. Once the node is
// up, a watch thread asks the master about once a second (wall clock) whether
// it is still the one the node registered with: the node's registration must
// be there and /run_id, when the master had one, unchanged. A new master ends
// the node with one ERROR line and status -1, so that its supervisor
// (roslaunch with respawn) starts it again against the new master. A master
// that does not answer changes nothing: the node keeps its connections.
//
// On the way out every call to the master is bounded: roscpp's own calls
// (the unregistration of each topic and service, when a handle goes away and
// in ros::shutdown) wait for an answer without a limit, so before the
// wrapper goes the master is asked once with a bound. When it does not answer
// (stopped, hung), the node logs one WARN and leaves without unregistering:
// roscpp's later calls to the master fail at once, and the stop ends with the
// usual status.
//
// Threading: the handlers only set an atomic flag; the master watch runs on a
// thread of its own and only logs and requests a stop; everything else runs
// on the main thread.
#pragma once

#include <ros/ros.h>
#include <xmlrpcpp/XmlRpcValue.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ros_common/node_params.h"

namespace orvanta {
namespace ros_ad {

/// Installs the SIGINT/SIGTERM handlers that request a stop.
void InstallStopSignalHandlers();

/// True once SIGINT or SIGTERM arrived (or RequestStop was called).
bool StopRequested();
void RequestStop();

/// The condition of a node's running loop: ROS is up and no stop was asked.
inline bool NodeShouldRun() { return ros::ok() && !StopRequested(); }

/// One XML-RPC call to the ROS master on a connection of its own, given up
/// after `seconds` (monotonic clock) or as soon as `give_up` holds: roscpp's
/// own calls wait for an answer without a limit, and a master that accepts
/// connections but does not answer (stopped, overloaded) would hold the
/// caller, and its stop, for ever. True when the master answered (with any
/// status code): `*response` is then its whole answer (code, text, value).
bool CallMaster(const std::string& method, const XmlRpc::XmlRpcValue& request, XmlRpc::XmlRpcValue* response,
                double seconds, const std::function<bool()>& give_up);

/// The node's clock, when it is known: under /use_sim_time ROS time reads 0
/// until the first clock message, and nothing may be stamped with that; false
/// then. On the wall clock always true.
inline bool NodeClockNow(ros::Time* now) {
  *now = ros::Time::now();
  return !now->isZero();
}

/// How long ROS stays up after the wrapper is gone, so that the messages
/// published last leave their outgoing queues before the connections close.
constexpr double kLastMessagesGraceSeconds = 0.5;

struct NodeProgram {
  std::string node_name;      // ROS node name, e.g. "radar_node"
  std::string wrapper_label;  // first word of the failure lines, e.g. "radar"
  std::string logger;         // rosconsole logger, e.g. "ros.ros_radar"
  std::string program;        // the program's file name, e.g. "radar_bridge"
  std::string summary;        // what it is, for --help
  std::vector<ParamDoc> params;  // its private parameters, for --help
};

/// True when an argument is "--help" or "-h".
bool HelpRequested(int argc, char** argv);

/// The --help text of a node program: its name and summary, how it is
/// started, its private parameters and how it behaves without a master.
std::string NodeHelpText(const NodeProgram& program);

/// The ROS arguments of a command line (every NAME:=VALUE), taken out of
/// argv as ros::init does (argc shrinks; the other arguments keep their
/// order).
struct RosArguments {
  std::map<std::string, std::string> remappings;      ///< all but the private parameters
  std::map<std::string, std::string> private_params;  ///< `_name:=value`, by name without "_"
};
RosArguments TakeRosArguments(int& argc, char** argv);

/// ros::init (without ROS's SIGINT handler), the stop-signal handlers, the
/// wait for the master (told once on `logger` at WARN), the private
/// parameters of the command line, then ros::start. False, with ROS not
/// started, when a stop was requested before the master answered.
bool StartRos(const RosArguments& arguments, const std::string& node_name, const std::string& logger,
              std::uint32_t init_options = 0);

/// Starts the master watch (see above) for a node that StartRos started;
/// the ERROR line goes to `logger`. ShutdownRos ends it.
void WatchMaster(const std::string& logger);

/// True once the master watch saw a new master (and requested the stop).
bool MasterReplaced();

/// The first step of the way out, before the program's node handles,
/// publishers and subscribers go: ends the master watch and asks the master
/// once with a bound; when it does not answer, one WARN, and roscpp's later
/// calls to the master (the unregistrations) fail at once instead of waiting
/// for ever. Only the first call does anything; ShutdownRos makes it too.
void LeaveSilentMaster();

/// Ends the master watch and shuts ROS down (LeaveSilentMaster first), after
/// a short grace for the messages published last when ROS ran.
void ShutdownRos();

/// Sets a command-line private parameter on the master as roscpp types it:
/// a 32-bit integer if the text reads as one, else a double if it reads as
/// one, else true/True/TRUE and false/False/FALSE as bools, else the text.
void SetCommandLineParam(const std::string& name, const std::string& value);

namespace node_main_detail {
template <class W, class = void>
struct HasOnExit : std::false_type {};
template <class W>
struct HasOnExit<W, std::void_t<decltype(std::declval<W&>().onExit())>> : std::true_type {};

// StartRos with the program's name and logger. Started here rather than by
// the first node handle, so that ROS does not shut down when the wrapper's
// last handle goes away.
bool InitRos(int& argc, char** argv, const NodeProgram& program);
}  // namespace node_main_detail

/// Runs the node program; 0 when every life-cycle step returned true and the
/// master it registered with stayed, else -1.
/// A wrapper without `onExit` ends with `onRunning`. --help prints the help
/// and gives 0; a stop before the master answered gives 0.
template <class Wrapper>
int RunNode(int argc, char** argv, const NodeProgram& program) {
  if (HelpRequested(argc, argv)) {
    std::fputs(NodeHelpText(program).c_str(), stdout);
    return 0;
  }
  if (!node_main_detail::InitRos(argc, argv, program)) {
    ShutdownRos();
    return 0;
  }
  const char* logger = program.logger.c_str();
  int result = 0;
  {
    auto wrapper = std::make_unique<Wrapper>();
    ROS_LOG_STREAM(::ros::console::levels::Info, logger, "initialisation start");
    if (!wrapper->onInit()) {
      ROS_LOG_STREAM(::ros::console::levels::Error, logger, program.wrapper_label << " wrapper initiation failed");
      result = -1;
    } else {
      ROS_LOG_STREAM(::ros::console::levels::Info, logger, "running start");
      const bool ran = wrapper->onRunning();
      // onExit and the wrapper's destructor let go of topics and services,
      // each an unregistration at the master.
      LeaveSilentMaster();
      if (!ran) {
        ROS_LOG_STREAM(::ros::console::levels::Error, logger, program.wrapper_label << " wrapper running failed");
        result = -1;
      } else if constexpr (node_main_detail::HasOnExit<Wrapper>::value) {
        ROS_LOG_STREAM(::ros::console::levels::Info, logger, "exition start");
        if (!wrapper->onExit()) {
          ROS_LOG_STREAM(::ros::console::levels::Error, logger, program.wrapper_label << " wrapper exit failed");
          result = -1;
        }
      }
    }
    LeaveSilentMaster();
  }
  ShutdownRos();
  return MasterReplaced() ? -1 : result;
}

}  // namespace ros_ad
}  // namespace orvanta
