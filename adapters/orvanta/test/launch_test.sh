#!/usr/bin/env bash
# The launch files and ROS's own tools on the system's messages, against the
# ROS master of the fixture (ORVANTA_ROS_MASTER_DIR), through build/setup.bash:
#   - nodes.launch starts the monitor and the canbus, radar and lidar nodes
#     from the parameter files; `rostopic echo -n1` waits on each published
#     custom type (vehicle report, radar object list, node state) and on a
#     point cloud; once each is connected, replay.launch plays the bundled
#     recordings and every echo must print one message;
#   - Python publishers of the two types that the nodes take (by-wire command,
#     localization result) must be accepted by the C++ subscribers (the md5
#     sums agree);
#   - rosmsg show knows every message type; demo.launch names every node.
#   launch_test.sh BUILD_DIR
set -uo pipefail

build="$(cd "$1" && pwd)"
out="$(mktemp -d "${TMPDIR:-/tmp}/orvanta_launch_test.XXXXXX")"
problems=0
problem() { echo "launch_test: $*" >&2; problems=$((problems + 1)); }
py=/usr/bin/python3

master_dir="${ORVANTA_ROS_MASTER_DIR:?run through ctest: needs the ROS master fixture}"
port="$(cat "$master_dir/port")"
export ROS_MASTER_URI="http://127.0.0.1:$port" ROS_IP=127.0.0.1 ROS_HOME="$out/ros" ROS_LOG_DIR="$out/ros/log"
export ROSCONSOLE_STDOUT_LINE_BUFFERED=1
unset ROS_HOSTNAME
mkdir -p "$ROS_LOG_DIR"
# shellcheck source=/dev/null
. "$build/setup.bash"

declare -A pids=()
# start NAME COMMAND...: in its own session, output to NAME.log.
start() {
  local name="$1"; shift
  setsid "$@" </dev/null >"$out/$name.log" 2>&1 &
  pids[$name]=$!
}
# finish NAME SECONDS: wait for it (hang guard), then its exit status.
finish() {
  local pid="${pids[$1]}" waited=0
  while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt $(($2 * 10)) ]; do sleep 0.1; waited=$((waited + 1)); done
  if kill -0 "$pid" 2>/dev/null; then
    problem "$1 still runs after $2 s; its log:"; cat "$out/$1.log" >&2
    kill -KILL -- "-$pid" 2>/dev/null
  fi
  wait "$pid"
}
cleanup() {
  local name
  for name in "${!pids[@]}"; do kill -KILL -- "-${pids[$name]}" 2>/dev/null; done
  rm -rf "$out"
}
trap cleanup EXIT

# --- every message type is known to rosmsg
types=(ad_monitor_msgs/NodeStateInfo ad_sensor_msgs/RadarConti ad_sensor_msgs/RadarEsr
       ad_vehicle_msgs/VehicleReport ad_vehicle_msgs/VehicleCmd ad_localization_msgs/NavStateInfo)
for t in "${types[@]}"; do
  rosmsg show "$t" >"$out/rosmsg.txt" 2>&1 && grep -q "^std_msgs/Header header" "$out/rosmsg.txt" ||
    { problem "rosmsg show $t:"; cat "$out/rosmsg.txt" >&2; }
done

# --- demo.launch names the nodes of both parts
roslaunch --nodes orvanta demo.launch >"$out/nodes.txt" 2>&1 || problem "roslaunch --nodes demo.launch failed"
for node in /monitor /canbus /radar_node /lidar_node /replay_bridge; do
  grep -qx "$node" "$out/nodes.txt" || problem "demo.launch does not start $node"
done

# --- the nodes, and an echo of each published type waiting for one message
start nodes roslaunch orvanta nodes.launch "record_path:=$out/records" \
  "monitor_listen:=127.0.0.1:$($py -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
# topic:publishing node:extra echo arguments
echoes=(/canbus/vehicle_report:/canbus: /sensor/radar/front_radar:/radar_node: /node_state:/canbus:
        /sensor/lidar/lidar_top/point_cloud:/lidar_node:--noarr)
wait_items=()
for i in "${!echoes[@]}"; do
  IFS=: read -r topic node extra <<<"${echoes[$i]}"
  # shellcheck disable=SC2086
  start "echo$i" rostopic echo -n1 $extra "$topic"
  wait_items+=("$topic:$node")
done

# Until each publisher holds a connection to an echo (rostopic's anonymous
# node) on its topic: only then does the replay start, so no echo misses it.
"$py" - "$ROS_MASTER_URI" "${wait_items[@]}" <<'PY' || problem "the echoes did not connect to the nodes"
import sys, time, xmlrpc.client
master = xmlrpc.client.ServerProxy(sys.argv[1])
wanted = [item.split(":") for item in sys.argv[2:]]
deadline = time.monotonic() + 120  # hang guard only
while wanted and time.monotonic() < deadline:
    left = []
    for topic, node in wanted:
        connected = False
        try:
            code, _, uri = master.lookupNode("/launch_test", node)
            if code == 1:
                code, _, bus = xmlrpc.client.ServerProxy(uri).getBusInfo("/launch_test")
                connected = code == 1 and any(
                    c[2] == "o" and c[4] == topic and str(c[1]).startswith("/rostopic_") for c in bus)
        except (OSError, xmlrpc.client.Error):
            pass
        if not connected:
            left.append((topic, node))
    wanted = left
    time.sleep(0.2)
for topic, node in wanted:
    print("launch_test: %s has no echo connected on %s" % (node, topic), file=sys.stderr)
sys.exit(1 if wanted else 0)
PY

# --- the by-wire command and the localization result from Python publishers
start pubs "$py" - <<'PY'
import sys, time
import rospy
from ad_localization_msgs.msg import NavStateInfo
from ad_vehicle_msgs.msg import VehicleCmd
rospy.init_node("launch_test_publisher", anonymous=True, disable_signals=True)
pubs = {"/canbus/vehicle_command": rospy.Publisher("/canbus/vehicle_command", VehicleCmd, queue_size=1),
        "/localization/navstate_info": rospy.Publisher("/localization/navstate_info", NavStateInfo, queue_size=1)}
deadline = time.monotonic() + 120  # hang guard only
while any(p.get_num_connections() == 0 for p in pubs.values()) and time.monotonic() < deadline:
    time.sleep(0.2)
missing = [t for t, p in pubs.items() if p.get_num_connections() == 0]
for t in missing:
    print("no C++ subscriber accepted the Python publisher of %s" % t)
sys.exit(1 if missing else 0)
PY
finish pubs 150 || { problem "Python publishers:"; cat "$out/pubs.log" >&2; }

# --- the replay; the bridge ends by itself, and with it replay.launch
start replay roslaunch orvanta replay.launch duration:=3
finish replay 300 || { problem "replay.launch failed; its log:"; cat "$out/replay.log" >&2; }

for i in "${!echoes[@]}"; do
  IFS=: read -r topic _ _ <<<"${echoes[$i]}"
  if ! finish "echo$i" $((i == 0 ? 120 : 30)); then
    problem "rostopic echo -n1 $topic failed:"; cat "$out/echo$i.log" >&2
  elif ! grep -q "^header:" "$out/echo$i.log" || ! grep -q "^---$" "$out/echo$i.log"; then
    problem "rostopic echo -n1 $topic printed no message:"; cat "$out/echo$i.log" >&2
  fi
done
grep -q "^  frame_id: \"LINCOLNMKZ" "$out/echo0.log" || problem "the vehicle report is not the replayed vehicle's"

# --- stop the nodes; each must end cleanly
kill -INT "${pids[nodes]}" 2>/dev/null
finish nodes 120 || problem "roslaunch nodes.launch exited with an error"
if grep -E "process has died|REQUIRED process" "$out/nodes.log" >&2; then
  problem "a node of nodes.launch died; the launch log:"; cat "$out/nodes.log" >&2
fi

[ "$problems" -eq 0 ] || { echo "launch_test: $problems problems" >&2; exit 1; }
echo "launch_test: OK"
