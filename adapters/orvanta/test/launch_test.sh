#!/usr/bin/env bash
# The launch files and ROS's own tools on the system's messages, against the
# ROS master of the fixture (ORVANTA_ROS_MASTER_DIR), through build/setup.bash:
#   - nodes.launch starts the monitor and the canbus, radar and lidar nodes
#     from the parameter files, recording on (record:=true); a record command
#     starts the recorders, and once the nodes stopped the canbus's and the
#     radar's record files hold the replayed traffic; `rostopic echo -n1` waits on each published
#     custom type (vehicle report, Continental radar object list, node state)
#     and on a point cloud, `rostopic hz` on the cloud and `rosbag record` on
#     all of them; once each is connected, replay.launch plays the bundled
#     recordings: every echo must print one message, hz a rate above 0, and
#     `rosbag info` of the bag must list each type with messages;
#   - a second run on the variant of the scene whose front radar is a Delphi
#     ESR (recordings and configuration from the demo's generator,
#     radar_parser_type:=DelphiESRRadarParser): the echo of its object list,
#     the one custom type the bundled scene does not publish;
#   - Python publishers of the two types that the nodes take (by-wire command,
#     localization result) must be accepted by the C++ subscribers (the md5
#     sums agree);
#   - once the replay ended normally, the monitor (on the wall clock while
#     the replay clock stands still) shows the bridge STOPPED and the nodes
#     RUNNING in its summary;
#   - rosmsg show knows every message type; demo.launch names every node, and
#     refuses a duration longer than its bundled recordings;
#   - nodes.launch with a boolean argument that is not true or false, or a
#     folder that is not an absolute path (the nodes run in ROS_HOME), ends at
#     once, naming the argument, and starts no node; so does replay.launch
#     with a relative data folder;
#   - with recording on, the launch creates a record folder that does not
#     exist (the recording run above writes into one it made), and one that
#     cannot be created ends the launch at once, non-zero, naming it.
#   launch_test.sh BUILD_DIR
set -uo pipefail

build="$(cd "$1" && pwd)"
out="$(mktemp -d "${TMPDIR:-/tmp}/orvanta_launch_test.XXXXXX")"
test_name=launch_test
# shellcheck source=launch_support.sh
. "$(dirname "${BASH_SOURCE[0]}")/launch_support.sh"
# Replay channels of this run's own: a system running beside the test (a
# demo of the same build) keeps its channels of the plain names.
export ORVANTA_CHANNEL_PREFIX="launchtest$$_"
# shellcheck source=/dev/null
. "$build/setup.bash"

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
if roslaunch --nodes orvanta demo.launch duration:=40 >"$out/long.txt" 2>&1 ||
   ! grep -qF "duration 40 is refused: the bundled recordings hold 5 s; give data:=DIR" "$out/long.txt" ||
   grep -q "NameError" "$out/long.txt"; then
  problem "demo.launch duration:=40 with the 5 s bundled recordings is not refused:"; cat "$out/long.txt" >&2
fi

# --- a boolean argument that is not true or false, or a relative folder,
# ends the launch at once, naming it and the value, and starts no node
# launch file|argument|what the launch must say
bad_args=("nodes.launch|replay:=yes|replay must be true or false, not yes"
          "nodes.launch|replay:=1|replay must be true or false, not 1"
          "nodes.launch|replay:=no|replay must be true or false, not no"
          "nodes.launch|record:=on|record must be true or false, not on"
          "nodes.launch|config:=demo/config|config must be an absolute path, not demo/config"
          "nodes.launch|record_path:=records|record_path must be an absolute path, not records"
          "replay.launch|data:=demo/data|data must be an absolute path, not demo/data"
          "demo.launch|data:=./data|data must be an absolute path, not ./data")
for bad in "${bad_args[@]}"; do
  IFS='|' read -r file arg said <<<"$bad"
  extra=("record_path:=$out/records" "monitor_listen:=127.0.0.1:0")
  [ "$file" = replay.launch ] && extra=()
  start bad_arg roslaunch orvanta "$file" "${extra[@]}" "$arg"
  if finish bad_arg 120; then
    problem "$file $arg was accepted; its log:"; cat "$out/bad_arg.log" >&2
  elif ! grep -qF "$said'" "$out/bad_arg.log" || grep -q "process\[" "$out/bad_arg.log"; then
    problem "$file $arg did not end naming the argument before any node:"; cat "$out/bad_arg.log" >&2
  fi
done

# --- recording on with a record folder that cannot be created (its parent
# is a file): the launch ends at once, non-zero, naming it, and starts no
# node (a node would refuse the missing folder, be respawned and refuse
# again, while the launch went on as if it ran)
touch "$out/a_file"
start uncreatable roslaunch orvanta nodes.launch record:=true "record_path:=$out/a_file/records" \
  "monitor_listen:=127.0.0.1:0"
if finish uncreatable 120; then
  problem "nodes.launch record:=true with a record folder that cannot be created ended 0:"
  cat "$out/uncreatable.log" >&2
elif ! grep -qF "$out/a_file/records" "$out/uncreatable.log" || grep -q "process\[" "$out/uncreatable.log"; then
  problem "nodes.launch record:=true with a record folder that cannot be created did not end naming it before any node:"
  cat "$out/uncreatable.log" >&2
fi

# --- the nodes; an echo of each published type waiting for one message, a
# rate and a recording of them all
cloud=/sensor/lidar/lidar_top/point_cloud
# The record folder does not exist yet: the launch creates it.
start nodes roslaunch orvanta nodes.launch record:=true "record_path:=$out/records" \
  "monitor_listen:=127.0.0.1:0"
# topic:publishing node:extra echo arguments
echoes=(/canbus/vehicle_report:/canbus: /sensor/radar/front_radar:/radar_node: /node_state:/canbus:
        "$cloud:/lidar_node:--noarr")
recorded=()
wait_items=()
for i in "${!echoes[@]}"; do
  IFS=: read -r topic node extra <<<"${echoes[$i]}"
  # shellcheck disable=SC2086
  start "echo$i" rostopic echo -n1 $extra "$topic"
  recorded+=("$topic")
  subscribers=/rostopic_,/record_
  # The node states come once a second on the wall clock, replay or not, and
  # an echo may end with one from another node before it connects to this
  # one: only the recording is waited for there.
  [ "$topic" = /node_state ] && subscribers=/record_
  [ "$topic" = "$cloud" ] && subscribers+=,/rostopic_  # and the rate
  wait_items+=("$topic|$node|$subscribers")
done
start hz env PYTHONUNBUFFERED=1 rostopic hz --wall-time -w 2 "$cloud"
start record rosbag record -O "$out/system.bag" "${recorded[@]}"
wait_connected "${wait_items[@]}" || problem "the echoes, the rate and the recording did not connect to the nodes"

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

# --- the record command (latched, so a respawned node gets it too): the
# canbus and radar nodes start their recorders; the lidar node records
# nothing while replaying and says so, with that reason (record:=true gave
# it enable_record true). Their lines go to the node's log file or to the
# launch's output, depending on the log front-end; each names its node.
start record_command rostopic pub /record_command std_msgs/Int8 "data: 1"
recording=0
lidar_off="Lidar recorder not started: recording is off while replaying"
for ((waited = 0; waited < 1200; waited++)); do  # hang guard only
  if grep -rqF "Canbus recorder start." "$out/nodes.log" "$ROS_LOG_DIR" 2>/dev/null &&
     grep -rqF "Radar recorder start." "$out/nodes.log" "$ROS_LOG_DIR" 2>/dev/null &&
     grep -rqF "$lidar_off" "$out/nodes.log" "$ROS_LOG_DIR" 2>/dev/null; then
    recording=1; break
  fi
  sleep 0.1
done
[ "$recording" = 1 ] ||
  problem "on /record_command 1 the canbus and radar nodes did not start recording, or the lidar node did not say '$lidar_off'"

# --- the replay; the bridge ends by itself, and with it replay.launch
start replay roslaunch orvanta replay.launch duration:=3
finish replay 300 || { problem "replay.launch failed; its log:"; cat "$out/replay.log" >&2; }

# The replay clock now stands still; the monitor judges on the wall clock and
# prints each new summary (in its stdout log under ROS_LOG_DIR).
"$py" - "$ROS_LOG_DIR" <<'PY' || problem "the monitor's summary after the replay"
import glob, json, sys, time
deadline = time.monotonic() + 60  # hang guard only
wanted = {"rec_replayer": "STOPPED", "canbus": "RUNNING", "radar": "RUNNING", "lidar": "RUNNING"}
last = None
while time.monotonic() < deadline:
    for path in glob.glob(sys.argv[1] + "/**/monitor-*stdout*.log", recursive=True):
        with open(path, errors="replace") as f:
            text = f.read()
        # Each summary: "node_status: " and its JSON, which spans lines.
        at = text.rfind("node_status: {")
        try:
            summary, _ = json.JSONDecoder().raw_decode(text[at + len("node_status: "):]) if at >= 0 else (None, 0)
        except ValueError:
            summary = None  # still being written
        if summary is not None:
            last = {n.get("name"): n.get("status") for n in summary["nodes"]}
    if last is not None and all(last.get(k) == v for k, v in wanted.items()):
        sys.exit(0)
    time.sleep(0.2)
print("launch_test: the monitor's last summary shows %s, not %s" % (last, wanted), file=sys.stderr)
sys.exit(1)
PY

for i in "${!echoes[@]}"; do
  IFS=: read -r topic _ _ <<<"${echoes[$i]}"
  check_echo "echo$i" "$topic" $((i == 0 ? 120 : 30))
done
grep -q "^  frame_id: \"LINCOLNMKZ" "$out/echo0.log" || problem "the vehicle report is not the replayed vehicle's"

# The rate: printed once a second after new clouds came, so soon after the
# replay (hang guard far beyond that).
rate_seen=0
for ((waited = 0; waited < 600; waited++)); do
  if grep -oE "^average rate: [0-9.]+" "$out/hz.log" | awk '$3 > 0 { found = 1 } END { exit !found }'; then
    rate_seen=1; break
  fi
  sleep 0.1
done
[ "$rate_seen" = 1 ] || { problem "rostopic hz $cloud printed no rate above 0:"; cat "$out/hz.log" >&2; }
# Both stop on SIGINT, as on Ctrl-C. Debian's rosbag front-end fails on one
# when it started with SIGINT ignored (as a script's background job does): the
# recorder it runs gets it instead, closes the bag and ends, and with it the
# front-end.
kill -INT -- "-${pids[hz]}" 2>/dev/null
recorder="$(ps -o pid= --ppid "${pids[record]}" | head -n 1)"
kill -INT "${recorder:-${pids[record]}}" 2>/dev/null
finish hz 60
finish record 60 || { problem "rosbag record did not end cleanly:"; cat "$out/record.log" >&2; }
if rosbag info --yaml --key=topics "$out/system.bag" >"$out/bag.yaml" 2>&1; then
  "$py" - "$out/bag.yaml" <<'PY' || problem "rosbag info of the recording:"$'\n'"$(cat "$out/bag.yaml")"
import sys, yaml
with open(sys.argv[1]) as f:
    topics = {t["topic"]: t for t in (yaml.safe_load(f) or [])}
wanted = {"/canbus/vehicle_report": "ad_vehicle_msgs/VehicleReport",
          "/sensor/radar/front_radar": "ad_sensor_msgs/RadarConti",
          "/node_state": "ad_monitor_msgs/NodeStateInfo",
          "/sensor/lidar/lidar_top/point_cloud": "sensor_msgs/PointCloud2"}
bad = [t for t, type_ in wanted.items()
       if t not in topics or topics[t].get("type") != type_ or not topics[t].get("messages", 0) > 0]
for t in bad:
    print("launch_test: the recording holds no %s on %s" % (wanted[t], t), file=sys.stderr)
sys.exit(1 if bad else 0)
PY
else
  problem "rosbag info of the recording failed:"; cat "$out/bag.yaml" >&2
fi

stop_nodes nodes
kill -TERM -- "-${pids[record_command]}" 2>/dev/null
finish record_command 60
for file in canbus.dump.rec front_radar_frame.dump.rec; do
  [ -s "$out/records/$file" ] || problem "recording on: $out/records/$file holds nothing of the replay"
done

# --- the scene with a Delphi ESR front radar: the same nodes, that model's
# parser; the echo starts once the master knows the topic's new type
esr="$out/esr"
if "$build/bin/demo_data_generator" --data "$esr/data" --config "$esr/config" --radar esr --seconds 2 \
     >"$out/generator.log" 2>&1; then
  start esr_nodes roslaunch orvanta nodes.launch "config:=$esr/config" radar_parser_type:=DelphiESRRadarParser \
    "record_path:=$out/records" "monitor_listen:=127.0.0.1:0"
  "$py" - "$ROS_MASTER_URI" <<'PY' || problem "the radar node did not advertise its Delphi ESR object lists"
import sys, time, xmlrpc.client
master = xmlrpc.client.ServerProxy(sys.argv[1])
deadline = time.monotonic() + 120  # hang guard only
while time.monotonic() < deadline:
    try:
        code, _, topics = master.getPublishedTopics("/launch_test", "")
        if code == 1 and ["/sensor/radar/front_radar", "ad_sensor_msgs/RadarEsr"] in topics:
            sys.exit(0)
    except (OSError, xmlrpc.client.Error):
        pass
    time.sleep(0.2)
sys.exit(1)
PY
  start esr_echo rostopic echo -n1 /sensor/radar/front_radar
  wait_connected "/sensor/radar/front_radar|/radar_node|/rostopic_" || problem "the echo did not connect to the radar node"
  start esr_replay roslaunch orvanta replay.launch "data:=$esr/data" duration:=2
  finish esr_replay 300 || { problem "replay.launch of the Delphi ESR scene failed; its log:"; cat "$out/esr_replay.log" >&2; }
  check_echo esr_echo /sensor/radar/front_radar 120 "^    track_range: [1-9]"
  stop_nodes esr_nodes
else
  problem "demo_data_generator --radar esr failed:"; cat "$out/generator.log" >&2
fi

[ "$problems" -eq 0 ] || { echo "launch_test: $problems problems" >&2; exit 1; }
echo "launch_test: OK"
