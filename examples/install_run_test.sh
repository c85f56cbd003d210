#!/usr/bin/env bash
# The system run from an install, as on a vehicle: installs the build into a
# temporary prefix and, with nothing of the build or source tree on any search
# path, sources <prefix>/setup.bash through a symbolic link to it in another
# folder; then, against the ROS master of the fixture (ORVANTA_ROS_MASTER_DIR):
#   - the programs (and demo_data_generator) are on PATH from the prefix,
#     rosrun finds each of them, each answers --help with status 0, and
#     every installed program and library finds the project's libraries in
#     the prefix by its run path alone (no LD_LIBRARY_PATH), naming no folder
#     of the build tree;
#   - ROS's package index (rospkg, as roslaunch and rosmsg use it) finds the
#     message packages and the launch package in the prefix, Python imports
#     the message classes from it, `rosmsg show` knows every message type of
#     msgs/, each with its C++ header in the prefix;
#   - nodes.launch (on a copy of demo/config) starts the prefix's programs;
#     `rostopic echo -n1` prints one message of each published type once
#     replay.launch has played the recordings bundled in the prefix;
#   - examples/monitor_summary, built against the prefix with plain cmake,
#     prints the monitor's node-status summary with each node running;
#   - examples/replay_host, a host of the replay bridge built against the
#     prefix (orvanta::playbridge), replays recordings that the prefix's
#     demo_data_generator wrote, into the running nodes, and ends with 0.
#   install_run_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail

build="$(cd "$1" && pwd)"
src="$(cd "$2" && pwd)"
out="$(mktemp -d "${TMPDIR:-/tmp}/install_run_test.XXXXXX")"
test_name=install_run_test
# shellcheck source=../adapters/orvanta/test/launch_support.sh
. "$src/adapters/orvanta/test/launch_support.sh"
prefix="$out/prefix"
# Replay channels of its own, so that a system running beside it keeps its own.
export ORVANTA_CHANNEL_PREFIX="installrun$$_"
programs=(lidar_bridge radar_bridge canbus_bridge replay_bridge monitor_server)
tools=(demo_data_generator)
packages=(ad_monitor_msgs ad_sensor_msgs ad_vehicle_msgs ad_localization_msgs orvanta)

# --- the install, and an environment that knows only the prefix
unset LD_LIBRARY_PATH ROS_PACKAGE_PATH PYTHONPATH CMAKE_PREFIX_PATH CPATH CPLUS_INCLUDE_PATH LIBRARY_PATH
PATH="$(tr ':' '\n' <<<"$PATH" | grep -v -F -e "$build" -e "$src" | paste -sd:)"
if ! cmake --install "$build" --prefix "$prefix" >"$out/install.log" 2>&1; then
  cat "$out/install.log" >&2
  problem "cmake --install failed"
  exit 1
fi
if [ ! -f "$prefix/setup.bash" ]; then
  problem "the prefix has no setup.bash"
  exit 1
fi
# Sourced through a link, as from a user's own folder: it must still find the
# prefix, not the link's folder.
mkdir "$out/elsewhere"
ln -s "$prefix/setup.bash" "$out/elsewhere/setup.bash"
# shellcheck source=/dev/null
. "$out/elsewhere/setup.bash"
for var in PATH LD_LIBRARY_PATH ROS_PACKAGE_PATH PYTHONPATH CMAKE_PREFIX_PATH; do
  case "${!var:-}" in
    *"$src"*) problem "$var reaches into the source or build tree: ${!var}" ;;
    *"$prefix"*) ;;
    *) problem "$prefix/setup.bash does not set $var" ;;
  esac
done

# --- the monitor's client, built against the prefix while the rest runs
client="$out/monitor_summary"
# shellcheck disable=SC2016  # expanded by the inner shell
start client_build env src="$src" build="$build" bash -c \
  '. "$src/examples/example_support.sh" && build_example monitor_summary "$1" "$2"' _ "$prefix" "$client"
host="$out/replay_host"
# shellcheck disable=SC2016  # expanded by the inner shell
start host_build env src="$src" build="$build" bash -c \
  '. "$src/examples/example_support.sh" && build_example replay_host "$1" "$2"' _ "$prefix" "$host"

# --- programs and libraries from the prefix
for program in "${programs[@]}" "${tools[@]}"; do
  [ "$(command -v "$program")" = "$prefix/bin/$program" ] || problem "PATH does not find $program in $prefix/bin"
done
for program in "${programs[@]}" "${tools[@]}"; do
  rosrun orvanta "$program" --help >"$out/rosrun.txt" 2>&1 && grep -q "$program" "$out/rosrun.txt" ||
    { problem "rosrun orvanta $program --help:"; cat "$out/rosrun.txt" >&2; }
done
for file in "$prefix"/bin/* "$prefix"/lib/*.so*; do
  if readelf -d "$file" 2>/dev/null | grep -F -e "$build" -e "$src" >&2; then
    problem "the run path of $file names the build tree"
  fi
done
# What the loader resolves from the run paths alone: every library found, and
# each that the prefix holds from there.
env -u LD_LIBRARY_PATH "$py" - "$prefix" <<'PY' || problem "the programs and libraries do not load from the prefix"
import glob, os, subprocess, sys
prefix = sys.argv[1]
lib = os.path.join(prefix, "lib")
bad = 0
for path in glob.glob(os.path.join(prefix, "bin", "*")) + glob.glob(os.path.join(lib, "*.so*")):
    run = subprocess.run(["ldd", path], capture_output=True, text=True)
    for line in run.stdout.splitlines():
        name, arrow, found = line.strip().partition(" => ")
        if not arrow:
            continue
        found = found.split(" (")[0]
        if found == "not found":
            print("%s: %s is not found" % (path, name), file=sys.stderr)
            bad += 1
        elif os.path.exists(os.path.join(lib, name)) and os.path.realpath(found) != os.path.realpath(os.path.join(lib, name)):
            print("%s: %s comes from %s, not from the prefix" % (path, name, found), file=sys.stderr)
            bad += 1
    if run.returncode != 0:
        print("ldd %s: %s" % (path, run.stderr), file=sys.stderr)
        bad += 1
sys.exit(1 if bad else 0)
PY

# --- the ROS packages of the prefix
for pkg in "${packages[@]}"; do
  found="$("$py" -c "import rospkg; print(rospkg.RosPack().get_path('$pkg'))" 2>&1)"
  [ "$found" = "$prefix/share/$pkg" ] || problem "ROS's package index finds $pkg at $found"
done
for pkg in "${packages[@]:0:4}"; do
  found="$("$py" -c "import $pkg.msg; print($pkg.msg.__file__)" 2>&1)"
  case "$found" in
    "$prefix/lib/python3/dist-packages/$pkg/msg/__init__.py") ;;
    *) problem "Python's $pkg.msg: $found" ;;
  esac
  for msg in "$src/msgs/$pkg/msg"/*.msg; do
    type="$pkg/$(basename "$msg" .msg)"
    [ -f "$prefix/include/$type.h" ] || problem "no C++ header include/$type.h"
    if ! rosmsg show "$type" >"$out/rosmsg.txt" 2>&1 || ! [ -s "$out/rosmsg.txt" ]; then
      problem "rosmsg show $type:"; cat "$out/rosmsg.txt" >&2
    fi
  done
done

# --- the nodes from the prefix, a reader of each published type, the replay
cp -r "$src/demo/config" "$out/config"
cloud=/sensor/lidar/lidar_top/point_cloud
# The monitor binds a port of the kernel's choice (a port picked before the
# bind may be taken meanwhile) and names it in its log.
start nodes roslaunch orvanta nodes.launch "config:=$out/config" "record_path:=$out/records" \
  "monitor_listen:=127.0.0.1:0"
monitor_at="$(monitor_port nodes 120)" || { problem "the monitor did not say its port; the launch log:"; cat "$out/nodes.log" >&2; exit 1; }
monitor="127.0.0.1:$monitor_at"
# topic:publishing node:extra echo arguments
echoes=(/canbus/vehicle_report:/canbus: /sensor/radar/front_radar:/radar_node: /node_state:/canbus:
        "$cloud:/lidar_node:--noarr")
wait_items=()
for i in "${!echoes[@]}"; do
  IFS=: read -r topic node extra <<<"${echoes[$i]}"
  # shellcheck disable=SC2086
  start "echo$i" rostopic echo -n1 $extra "$topic"
  # The node states come once a second on the wall clock, replay or not, and
  # an echo may end with one from another node before it connects to this
  # one: it needs no waiting for.
  [ "$topic" = /node_state ] || wait_items+=("$topic|$node|/rostopic_")
done
if ! wait_connected "${wait_items[@]}"; then
  problem "the echoes did not connect to the nodes; the launch log:"; cat "$out/nodes.log" >&2
  exit 1
fi
start replay roslaunch orvanta replay.launch duration:=2
finish replay 300 || { problem "replay.launch failed; its log:"; cat "$out/replay.log" >&2; }
for i in "${!echoes[@]}"; do
  IFS=: read -r topic _ _ <<<"${echoes[$i]}"
  check_echo "echo$i" "$topic" 120
done

# roslaunch logs the command line of each process it starts.
for program in "${programs[@]}"; do
  grep -rhoE "start w/ args \[\['[^']*/$program'" "$ROS_LOG_DIR" >"$out/args.txt" 2>/dev/null
  [ "$(cat "$out/args.txt")" = "start w/ args [['$prefix/lib/orvanta/$program'" ] ||
    problem "roslaunch did not start $program of the prefix: $(cat "$out/args.txt")"
done

# --- the monitor's summary through the client; the nodes report on the wall
# clock, so all of them show RUNNING soon (hang guard far beyond that)
finish client_build 600 ||
  { problem "examples/monitor_summary did not build cleanly:"; cat "$out/client_build.log" >&2; }
summary_ok=0
for ((tries = 0; tries < 240; tries++)); do
  if "$client/monitor_summary" --type node_status "$monitor" >"$out/summary.txt" 2>&1 &&
     "$py" - "$out/summary.txt" <<'PY'; then
import json, sys
lines = open(sys.argv[1]).read().split("\n", 2)
if len(lines) < 3 or not lines[1].startswith("node_status  level "):
    sys.exit(1)
status = {n["name"]: n["status"] for n in json.loads(lines[2])["nodes"]}
sys.exit(0 if all(status.get(n) == "RUNNING" for n in ("canbus", "radar", "lidar")) else 1)
PY
    summary_ok=1; break
  fi
  sleep 0.5
done
cat "$out/summary.txt"
[ "$summary_ok" = 1 ] || problem "the client printed no node-status summary with canbus, radar and lidar RUNNING"

# --- a host of the replay bridge of one's own, built against the prefix,
# replaying recordings of the prefix's generator into the running nodes
finish host_build 600 ||
  { problem "examples/replay_host did not build cleanly:"; cat "$out/host_build.log" >&2; }
if ! demo_data_generator --data "$out/generated" --seconds 2 >"$out/generator.log" 2>&1; then
  problem "the prefix's demo_data_generator failed:"; cat "$out/generator.log" >&2
elif [ -x "$host/replay_host" ]; then
  start host "$host/replay_host" "_input_config:=$out/generated/replay.json" "_base_path:=$out/generated" \
    _start:=0 _duration:=0 _rate:=1.0 _pause:=false _autostart:=false _sleep_offset_ns:=200000 \
    _sender_buffer_size:=100 _sim_time_rate:=200 _time_field_smooth:=false _run_with_keyboard_control:=false \
    _rosbag:= _topic:=
  finish host 300 || { problem "replay_host did not replay the generated recordings; its log:"; cat "$out/host.log" >&2; }
fi

stop_nodes nodes

[ "$problems" -eq 0 ] || { echo "$test_name: $problems problems" >&2; exit 1; }
echo "$test_name: OK"
