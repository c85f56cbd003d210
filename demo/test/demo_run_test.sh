#!/usr/bin/env bash
# The main job end to end: scripts/demo on the already built tree (no set-up),
# replaying 3 s of the bundled recordings.
#   demo_run_test.sh BUILD_DIR once    one run: clouds per lidar and fused,
#                                      object lists and vehicle reports were
#                                      published, every node RUNNING, nothing
#                                      of the run left behind
#   demo_run_test.sh BUILD_DIR twice   two runs, each checked as above, that
#                                      give the same clouds (count and points
#                                      of each cloud, in order)
#   demo_run_test.sh BUILD_DIR broken  a configuration whose vehicle type the
#                                      canbus node refuses: the run fails and
#                                      its report quotes the first error line
#                                      of the node's log
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "$1" && pwd)"
mode="$2"
out="$(mktemp -d "${TMPDIR:-/tmp}/demo_run_test.XXXXXX")"
trap 'rm -rf "$out"' EXIT
problems=0
problem() { echo "demo_run_test: $*" >&2; problems=$((problems + 1)); }

cloud_topics=(/sensor/lidar/lidar_top/point_cloud /sensor/lidar/lidar_front/point_cloud
              /sensor/lidar/fusion/point_cloud)
other_topics=(/sensor/radar/front_radar /canbus/vehicle_report)

# check_run LOG: the checks of one run.
check_run() {
  local log="$1" topic count node
  grep -q "^demo: OK$" "$log" || problem "the demo did not end with OK"
  for topic in "${cloud_topics[@]}" "${other_topics[@]}"; do
    count="$(awk -v t="$topic" '$2 == t { print $3 }' "$log")"
    [[ "$count" =~ ^[0-9]+$ ]] && [ "$count" -gt 0 ] || problem "nothing published on $topic"
  done
  for node in canbus lidar radar rec_replayer; do
    grep -Eq "^  $node +RUNNING " "$log" || problem "the monitor's summary does not show $node RUNNING"
  done
  # No process of the run's programs and no master of the run is left
  # (shell built-ins only: a fork per process would crawl on a loaded machine).
  local port pid program args
  port="$(sed -n 's|^demo: ROS master at http://127.0.0.1:\([0-9]*\),.*|\1|p' "$log")"
  for pid in /proc/[0-9]*; do
    for program in lidar_bridge radar_bridge canbus_bridge replay_bridge monitor_server demo_probe; do
      [ "$pid/exe" -ef "$build/bin/$program" ] && problem "left running: $program (${pid#/proc/})"
    done
    if [ -n "$port" ] && mapfile -d '' -t args <"$pid/cmdline" 2>/dev/null &&
       [[ " ${args[*]} " == *"/rosmaster --core -p $port "* ]]; then
      problem "the ROS master on port $port is still running"
    fi
  done
  for name in lidar_top lidar_front front_radar_frame canbus; do
    for f in "/dev/shm/$name" "/dev/shm/sem.${name}_sem" "/dev/shm/sem.${name}_sem_empty"; do
      [ -e "$f" ] && problem "shared memory $f left behind"
    done
  done
}

# clouds LOG: what identifies the replayed clouds: the number of clouds per
# topic and the points of each, in order.
clouds() {
  local topic
  for topic in "${cloud_topics[@]}"; do
    awk -v t="$topic" '$2 == t { print t, $3 }' "$1"
    sed -n "s|^  $topic: |$topic: |p" "$1"
  done
}

if [ "$mode" = broken ]; then
  cp -r "$root/demo/config" "$out/config"
  sed -i 's/^vehicle_type=.*/vehicle_type=NO_SUCH_VEHICLE/' "$out/config/nodes.conf"
  ORVANTA_BUILD_DIR="$build" "$root/scripts/demo" --no-setup --duration 1 --config "$out/config" >"$out/run.log" 2>&1
  status=$?
  cat "$out/run.log"
  [ "$status" -ne 0 ] || problem "scripts/demo succeeded with a vehicle type the node does not know"
  run="$(sed -n 's|^demo: ROS master at .*, run folder \(.*\)$|\1|p' "$out/run.log")"
  if [ -z "$run" ] || [ ! -f "$run/canbus.log" ]; then
    problem "the failed run kept no canbus log"
  else
    first="$(awk '{ gsub(/\033\[[0-9;]*m/, "") } /\[ *(ERROR|FATAL|error|critical)\]/ { print; exit }' "$run/canbus.log")"
    [ -n "$first" ] || problem "the canbus node logged no error line"
    grep -qxF "demo:   canbus, first error in $run/canbus.log:" "$out/run.log" &&
      grep -qxF "    $first" "$out/run.log" || problem "the report does not quote the canbus node's first error: $first"
    rm -rf "$run"
  fi
  [ "$problems" -eq 0 ] || { echo "demo_run_test: $problems problems" >&2; exit 1; }
  echo "demo_run_test: passed"
  exit 0
fi

runs=1
[ "$mode" = twice ] && runs=2
for ((i = 1; i <= runs; i++)); do
  ORVANTA_BUILD_DIR="$build" "$root/scripts/demo" --no-setup --duration 3 --rate 0.5 >"$out/run$i.log" 2>&1
  status=$?
  cat "$out/run$i.log"
  [ "$status" -eq 0 ] || problem "run $i: scripts/demo exited with $status"
  check_run "$out/run$i.log"
done
if [ "$mode" = twice ]; then
  clouds "$out/run1.log" >"$out/clouds1"
  clouds "$out/run2.log" >"$out/clouds2"
  if ! diff "$out/clouds1" "$out/clouds2" >&2; then
    problem "the two replays published different clouds"
  fi
  [ -s "$out/clouds1" ] || problem "no clouds to compare"
fi
[ "$problems" -eq 0 ] || { echo "demo_run_test: $problems problems" >&2; exit 1; }
echo "demo_run_test: passed"
