#!/usr/bin/env bash
# The install from a catkin user's side: installs the build into a temporary
# prefix, moves the prefix to another folder and, with nothing of the source
# or build tree on any search path, sources the moved <prefix>/setup.bash and
# builds examples/catkin_workspace with catkin_make: a message package
# (vehicle_notes_msgs) whose message embeds ad_vehicle_msgs/VehicleReport
# (generate_messages(DEPENDENCIES ad_vehicle_msgs)), and a node (report_notes)
# that finds ad_vehicle_msgs as a catkin component and passes it on with
# catkin_package(CATKIN_DEPENDS ...); no compile line may reach into the
# source or build tree. Then, against the ROS master of the fixture
# (ORVANTA_ROS_MASTER_DIR), the node turns a vehicle report published from
# Python (the prefix's classes) into a note that `rostopic echo` reads with
# the workspace's own Python classes.
# Where catkin or message_generation is not installed, the test is skipped
# with exit status 77.
#   install_catkin_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail

build="$(cd "$1" && pwd)"
src="$(cd "$2" && pwd)"
if ! command -v catkin_make >/dev/null ||
   [ ! -f /usr/share/message_generation/cmake/message_generationConfig.cmake ]; then
  echo "install_catkin_test: SKIPPED: catkin_make or message_generation is not installed" \
       "(Debian packages catkin and ros-message-generation)"
  exit 77
fi
out="$(mktemp -d "${TMPDIR:-/tmp}/install_catkin_test.XXXXXX")"
test_name=install_catkin_test
# shellcheck source=../adapters/orvanta/test/launch_support.sh
. "$src/adapters/orvanta/test/launch_support.sh"

# --- the install, moved, and an environment that knows only the moved prefix
unset LD_LIBRARY_PATH ROS_PACKAGE_PATH PYTHONPATH CMAKE_PREFIX_PATH CPATH CPLUS_INCLUDE_PATH LIBRARY_PATH
PATH="$(tr ':' '\n' <<<"$PATH" | grep -v -F -e "$build" -e "$src" | paste -sd:)"
if ! cmake --install "$build" --prefix "$out/installed" >"$out/install.log" 2>&1; then
  cat "$out/install.log" >&2
  problem "cmake --install failed"
  exit 1
fi
mkdir "$out/moved"
mv "$out/installed" "$out/moved/prefix"
prefix="$out/moved/prefix"
# shellcheck source=/dev/null
. "$prefix/setup.bash"

# --- the workspace, built with catkin_make on the moved prefix. The first
# python3 on PATH may be a shim that cannot import catkin's modules; two
# compile jobs, as the project's own builds on a shared machine.
ws="$out/ws"
cp -r "$src/examples/catkin_workspace" "$ws"
if ! (cd "$ws" && catkin_make -j2 -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DPYTHON_EXECUTABLE=/usr/bin/python3) \
     >"$out/catkin_make.log" 2>&1; then
  cat "$out/catkin_make.log" >&2
  problem "catkin_make of examples/catkin_workspace failed against the moved prefix"
  exit 1
fi
if grep -F -e "$src/" -e "$build" -e "$out/installed" "$ws/build/compile_commands.json" >&2; then
  problem "a compile line of the workspace reaches into the source or build tree, or the prefix's first place"
fi
for header in vehicle_notes_msgs/ReportNote.h; do
  grep -q "ad_vehicle_msgs/VehicleReport" "$ws/devel/include/$header" ||
    problem "the generated $header does not embed ad_vehicle_msgs/VehicleReport"
done
# catkin's environment hooks read variables that may be unset.
set +u
# shellcheck source=/dev/null
. "$ws/devel/setup.bash"
set -u

# --- the node: a vehicle report in, a note on it out
start node rosrun report_notes report_notes
start echo rostopic echo -n1 /report_notes/notes
wait_connected "/report_notes/notes|/report_notes|/rostopic_" ||
  problem "the echo did not connect to the workspace's node"
cat >"$out/publish_report.py" <<'PY'
import sys, time
import rospy
from ad_vehicle_msgs.msg import VehicleReport
rospy.init_node("install_catkin_test_publisher", anonymous=True, disable_signals=True)
pub = rospy.Publisher("/canbus/vehicle_report", VehicleReport, queue_size=1, latch=True)
deadline = time.monotonic() + 120  # hang guard only
while pub.get_num_connections() == 0 and time.monotonic() < deadline:
    time.sleep(0.2)
report = VehicleReport()
report.header.frame_id = "LINCOLNMKZ"
report.chassis.vehicle_mps = 2.5
report.gear.actual = report.gear.GEAR_DRIVE  # 4
pub.publish(report)
time.sleep(1)  # the latched message stays for a subscriber that connects late
sys.exit(0 if pub.get_num_connections() > 0 else 1)
PY
start pub "$py" "$out/publish_report.py"
finish pub 150 || { problem "the Python publisher of the vehicle report:"; cat "$out/pub.log" >&2; }
check_echo echo /report_notes/notes 120 '^note: "LINCOLNMKZ: 2.5 m/s in gear 4"'
grep -q '^    frame_id: "LINCOLNMKZ"' "$out/echo.log" || problem "the note does not embed the report:"$'\n'"$(cat "$out/echo.log")"
kill -INT "${pids[node]}" 2>/dev/null
finish node 60

[ "$problems" -eq 0 ] || { echo "install_catkin_test: $problems problems" >&2; exit 1; }
echo "install_catkin_test: OK"
