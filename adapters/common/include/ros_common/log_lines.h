// The ROS console's lines in the system's one line format.
//
// rosconsole writes its own format ("[ INFO] [<time>]: text") with colour
// codes whether or not its stream is a terminal, so a node's log file would
// mix two formats and carry escape codes. After UseSystemLogLines() the ROS
// console's lines (after its own level filter) go out in the format of the
// system's log front-end (chronicle/log_manager.h): debug and info lines on
// standard output, warnings and errors on standard error as before, the level
// word coloured only on a terminal.
//
// Threading: call it once, on the main thread, before other threads log
// (node programs: right after ros::init); the lines may then come from any
// thread.
#pragma once

namespace orvanta {
namespace ros_ad {

void UseSystemLogLines();

}  // namespace ros_ad
}  // namespace orvanta
