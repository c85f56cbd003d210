#!/usr/bin/env bash
# The main job end to end: scripts/demo on the already built tree (no set-up),
# replaying 3 s of the bundled recordings.
#   demo_run_test.sh BUILD_DIR once    one run: clouds per lidar and fused,
#                                      object lists and vehicle reports were
#                                      published, every node RUNNING, each
#                                      error line of the nodes and the
#                                      monitor said once, nothing of the run
#                                      left behind
#   demo_run_test.sh BUILD_DIR short   one run checked as above, of the
#                                      shortest replay (--duration 1)
#   demo_run_test.sh BUILD_DIR fast    one run checked as above, of the
#                                      fastest replay (--rate 5)
#   demo_run_test.sh BUILD_DIR twice   two runs, each checked as above, that
#                                      give the same clouds (count and points
#                                      of each cloud, in order)
#   demo_run_test.sh BUILD_DIR killed  a run whose processes are all killed
#                                      with SIGKILL mid-replay (its channels
#                                      stay behind), then a run checked as
#                                      above
#   demo_run_test.sh BUILD_DIR stalled a run of 10 s of recordings whose
#                                      replay bridge is stopped (SIGSTOP) for
#                                      10 s, 1 s into the replay, checked as
#                                      above: /use_sim_time stays set, and the
#                                      replay goes on without a burst (every
#                                      cloud one whole revolution, no cloud
#                                      twice, stamps increasing)
#   demo_run_test.sh BUILD_DIR stale   two runs of 10 s of recordings, the
#                                      second after a leftover
#                                      lidar_top channel of another size
#                                      (1,392 bytes, as a killed run with
#                                      another lidar model leaves it: a
#                                      channel user of that size killed): each
#                                      checked as above, every cloud one whole
#                                      revolution, and both give the same
#                                      clouds
#   demo_run_test.sh BUILD_DIR esr     the variant of the scene with a Delphi
#                                      ESR front radar, written by the
#                                      generator and given with --config and
#                                      --data: checked as above (its object
#                                      lists as the ESR's), the given
#                                      recordings (2 s, with --duration 3)
#                                      replayed, and the report says 2 s
#   demo_run_test.sh BUILD_DIR broken  a configuration whose vehicle type the
#                                      canbus node refuses: the run fails and
#                                      its report quotes the first error line
#                                      of the node's log
set -uo pipefail
# The test judges and ends only the processes of its own runs and looks at no
# other: scripts/demo records every program it starts (NAME PID, each in its
# own session) in the run folder's `pids`, which the runs keep (--keep) until
# the test has checked them. The runs' replay channels carry a prefix of their
# own, so a demo running beside (a user's, another test run's) keeps its
# channels of the plain names.

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "$1" && pwd)"
mode="$2"
out="$(mktemp -d "${TMPDIR:-/tmp}/demo_run_test.XXXXXX")"
# Whatever ends the test, no recorded program of its runs outlives it.
trap 'for log in "$out"/*.log; do [ -f "$log" ] && kill_run "$log"; done; rm -rf "$out"' EXIT
export ORVANTA_CHANNEL_PREFIX="demotest$$_"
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
    # The report's line of the topic (a FAILED line names it too).
    count="$(awk -v t="$topic" '$2 == t && $3 ~ /^[0-9]+$/ { print $3; exit }' "$log")"
    [[ "$count" =~ ^[0-9]+$ ]] && [ "$count" -gt 0 ] || problem "nothing published on $topic"
  done
  for node in canbus lidar radar; do
    grep -Eq "^  $node +RUNNING " "$log" || problem "the monitor's summary does not show $node RUNNING"
  done
  # The bridge ends by itself with the replay: after a replay shorter than its
  # one-second report period the monitor may first list it stopped.
  grep -Eq "^  rec_replayer +(RUNNING |STOPPED .*\(first listed after the replay ended\))" "$log" ||
    problem "the monitor's summary does not show rec_replayer RUNNING"
  # Every program was recorded, and none is left: no node, no master.
  local name record
  record="$(recorded "$log")"
  for name in "${!program_of[@]}"; do
    grep -q "^$name " <<<"$record" || problem "the run recorded no process id for $name"
  done
  check_left "$log"
  check_error_lines "$log"
  for name in "${channel_names[@]}"; do
    name="$ORVANTA_CHANNEL_PREFIX$name"
    for f in "/dev/shm/$name" "/dev/shm/sem.${name}_sem" "/dev/shm/sem.${name}_sem_empty"; do
      [ -e "$f" ] && problem "shared memory $f left behind"
    done
  done
}

# check_error_lines LOG: a healthy run says each of its error lines once (the
# README lists them: a machine without a thermal sensor, a lidar on its
# receive time, a silent radar), not once per second. The radar is silent
# twice in a replay, each silence said once: before the replay starts and
# once the recording has ended. (Only the replay bridge logs the normal end
# of each record file as two status lines.) The text after the time, level
# and thread is compared.
check_error_lines() {
  local run name repeated silences
  run="$(run_folder "$1")"
  [ -n "$run" ] || return
  for name in monitor canbus radar lidar; do
    [ -f "$run/$name.log" ] || continue
    silences=1
    # A stalled replay adds a third silence of the radar: the stall itself.
    [ "$name" = radar ] && silences=2 && [ "$mode" = stalled ] && silences=3
    repeated="$(awk -v most="$silences" '{ gsub(/\033\[[0-9;]*m/, "") }
      /\[ *(ERROR|FATAL|error|critical)\]/ {
        sub(/^\[[^]]*\] \[[a-z]+\] \[[0-9]+\] /, ""); sub(/^\[ *[A-Z]+\] \[[0-9.]+\]: /, "")
        if (++seen[$0] == most + 1) print "    " $0 }' "$run/$name.log")"
    [ -z "$repeated" ] || problem "$name repeated an error line of a healthy run:"$'\n'"$repeated"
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

channel_names=(lidar_top lidar_front front_radar_frame canbus)
# The programs a replay run starts, by the names scripts/demo records them
# under (the ROS master is a Python program).
declare -A program_of=([master]=/usr/bin/python3 [monitor]="$build/bin/monitor_server"
                       [canbus]="$build/bin/canbus_bridge" [radar]="$build/bin/radar_bridge"
                       [lidar]="$build/bin/lidar_bridge" [probe]="$build/bin/demo_probe"
                       [bridge]="$build/bin/replay_bridge")

# run_folder LOG: the run folder the run of LOG named.
run_folder() {
  sed -n 's|^demo: ROS master at .*, run folder \(/.*\)$|\1|p' "$1"
}

# recorded LOG: "NAME PID" for each program the run of LOG started.
recorded() {
  local run
  run="$(run_folder "$1")"
  [ -n "$run" ] && [ -f "$run/pids" ] && cat "$run/pids"
}

# running NAME PID: PID still runs the program recorded as NAME (not once it
# ended, not as a zombie, not when the number went to another program).
running() {
  [ -n "${program_of[$1]:-}" ] && [ "/proc/$2/exe" -ef "${program_of[$1]}" ]
}

# left_running LOG: "NAME PID" for each recorded program of the run of LOG
# that still runs.
left_running() {
  local name pid
  while read -r name pid; do
    running "$name" "$pid" && echo "$name $pid"
  done < <(recorded "$1")
}

# kill_run LOG: SIGKILL for each program of the run of LOG that still runs
# (the nodes, the monitor, the ROS master), as a crash or kill -9 of the
# whole vehicle stack would end them.
kill_run() {
  local name pid
  while read -r name pid; do
    kill -KILL "$pid" 2>/dev/null
  done < <(left_running "$1")
}

# check_left LOG: no program of the run of LOG is left running (one that is
# is a problem, and ended); every recorded name is a program the test knows.
check_left() {
  local name pid
  while read -r name pid; do
    [ -n "${program_of[$name]:-}" ] || problem "the run recorded an unknown program $name ($pid)"
  done < <(recorded "$1")
  while read -r name pid; do
    problem "left running: $name (${program_of[$name]##*/}, process $pid)"
  done < <(left_running "$1")
  kill_run "$1"
}

# master_ask LOG WHAT: asks the run's ROS master (port from LOG): "pid NODE"
# prints the process id of NODE, "param NAME" the parameter's value.
master_ask() {
  local port
  port="$(sed -n 's|^demo: ROS master at http://127.0.0.1:\([0-9]*\),.*|\1|p' "$1")"
  [ -n "$port" ] || return 1
  /usr/bin/python3 - "$port" "$2" "$3" <<'PY'
import sys, xmlrpc.client
master = xmlrpc.client.ServerProxy("http://127.0.0.1:%s" % sys.argv[1])
if sys.argv[2] == "pid":
    code, _, uri = master.lookupNode("/demo_run_test", sys.argv[3])
    if code != 1:
        sys.exit(1)
    code, _, pid = xmlrpc.client.ServerProxy(uri).getPid("/demo_run_test")
    print(pid)
else:
    code, _, value = master.getParam("/demo_run_test", sys.argv[3])
    print(value)
sys.exit(0 if code == 1 else 1)
PY
}

# until_replaying LOG DEMO_PID: waits until the run of LOG replays and its
# master knows the bridge, then prints the bridge's process id; fails when
# the run ended first (or after the hang guard).
until_replaying() {
  local waited=0 pid
  until grep -q "^demo: replaying" "$1" && pid="$(master_ask "$1" pid /replay_bridge)"; do
    kill -0 "$2" 2>/dev/null && [ "$waited" -lt 3000 ] || return 1
    sleep 0.1; waited=$((waited + 1))
  done
  echo "$pid"
}

# until_position LOG DEMO_PID SECONDS: waits until the progress line of the
# run of LOG shows the replay clock SECONDS or more into the recordings; fails
# when the run ended first (or after the hang guard).
until_position() {
  local waited=0
  until tr '\r' '\n' <"$1" | awk -v s="$3" '$1 == "replaying" && $2 + 0 >= s { found = 1 } END { exit !found }'; do
    kill -0 "$2" 2>/dev/null && [ "$waited" -lt 3000 ] || return 1
    sleep 0.1; waited=$((waited + 1))
  done
}

if [ "$mode" = killed ]; then
  # The demo script is killed first, so that it cannot clean up after its
  # processes; then every process of the run, while the bridge replays.
  ORVANTA_BUILD_DIR="$build" "$root/scripts/demo" --no-setup --duration 5 --rate 0.5 >"$out/killed.log" 2>&1 &
  demo_pid=$!
  if ! bridge="$(until_replaying "$out/killed.log" "$demo_pid")"; then
    cat "$out/killed.log"
    problem "the run to be killed ended or never started replaying"
    kill -KILL "$demo_pid" 2>/dev/null
    wait "$demo_pid" 2>/dev/null
    kill_run "$out/killed.log"
    exit 1
  fi
  # Well into the replay (10 s at half speed); any moment would do.
  until_position "$out/killed.log" "$demo_pid" 1 || problem "the run to be killed did not replay 1 s"
  kill -KILL "$demo_pid"
  wait "$demo_pid" 2>/dev/null
  kill_run "$out/killed.log"
  waited=0
  while [ -n "$(left_running "$out/killed.log")" ] && [ "$waited" -lt 300 ]; do
    sleep 0.1; waited=$((waited + 1))
  done
  cat "$out/killed.log"
  check_left "$out/killed.log"
  killed_run="$(run_folder "$out/killed.log")"
  [ -n "$killed_run" ] && [ -d "$killed_run" ] && rm -rf "$killed_run"
  left=0
  for name in "${channel_names[@]}"; do [ -e "/dev/shm/$ORVANTA_CHANNEL_PREFIX$name" ] && left=$((left + 1)); done
  echo "demo_run_test: the killed run left $left of ${#channel_names[@]} channels behind"
  [ "$left" -gt 0 ] || problem "the killed run left no channel behind: nothing tested"
fi

if [ "$mode" = stalled ]; then
  # While the bridge stands, the monitor shows it STOPPED; the report takes
  # the monitor's last summary from while the replay runs, so the bridge must
  # be shown RUNNING again before the replay ends. The stall comes at a fixed
  # point of the replay, and the 9 s of recordings left after it, at half
  # speed as in the other runs, give a slow run (ThreadSanitizer, a loaded
  # machine) ample time for that.
  ORVANTA_BUILD_DIR="$build" "$root/scripts/demo" --no-setup --duration 10 --rate 0.5 --keep >"$out/run.log" 2>&1 &
  demo_pid=$!
  if ! bridge="$(until_replaying "$out/run.log" "$demo_pid")" || ! until_position "$out/run.log" "$demo_pid" 1; then
    cat "$out/run.log"
    problem "the run ended or never started replaying"
    kill -INT "$demo_pid" 2>/dev/null
    wait "$demo_pid"
    exit 1
  fi
  [ "$(master_ask "$out/run.log" param /use_sim_time)" = True ] ||
    problem "/use_sim_time is not set while the replay runs: a node restarted now would leave the replay clock"
  kill -STOP "$bridge"
  sleep 10
  kill -CONT "$bridge"
  wait "$demo_pid"
  status=$?
  cat "$out/run.log"
  [ "$status" -eq 0 ] || problem "scripts/demo exited with $status"
  check_run "$out/run.log"
  for topic in "${cloud_topics[@]}"; do
    grep -Eq "^  $topic: [0-9]+x[0-9]+$" "$out/run.log" ||
      problem "the clouds of $topic are not all one whole revolution"
  done
  run="$(run_folder "$out/run.log")"
  if [ -n "$run" ] && [ -f "$run/clouds.txt" ]; then
    awk '{ if (($1 in last) && $2 <= last[$1]) { print "demo_run_test: " $1 " cloud stamped " $2 " after " last[$1]; bad = 1 }
           last[$1] = $2 } END { exit bad }' "$run/clouds.txt" >&2 ||
      problem "a cloud repeats or its stamp goes back"
    lines="$(grep -c "the replay stalled" "$run/bridge.log")"
    [ "$lines" = 1 ] || problem "the bridge's log holds $lines lines on the stall instead of one"
  else
    problem "the run kept no list of clouds"
  fi
  [ -n "$run" ] && rm -rf "$run"
  [ "$problems" -eq 0 ] || { echo "demo_run_test: $problems problems" >&2; exit 1; }
  echo "demo_run_test: passed"
  exit 0
fi

if [ "$mode" = esr ]; then
  # Recordings of 2 s, a duration of 3 s: the report says what was played.
  "$build/bin/demo_data_generator" --data "$out/esr/data" --config "$out/esr/config" --radar esr --seconds 2 \
    >"$out/generator.log" 2>&1 || { cat "$out/generator.log"; problem "the generator failed"; exit 1; }
  ORVANTA_BUILD_DIR="$build" "$root/scripts/demo" --no-setup --duration 3 --rate 0.5 --keep \
    --config "$out/esr/config" --data "$out/esr/data" >"$out/run.log" 2>&1
  status=$?
  cat "$out/run.log"
  [ "$status" -eq 0 ] || problem "scripts/demo exited with $status"
  # The probe takes the radar topic as the configuration's model gives it
  # (RadarEsr), so the count of check_run is one of ESR object lists.
  check_run "$out/run.log"
  grep -qxF "demo: replaying 3 s of recordings from $out/esr/data" "$out/run.log" ||
    problem "the run did not replay the given recordings"
  grep -Eq "^Report: (1\.9|2\.0) s of replay, not the 3\.0 s asked for: the recordings end there" "$out/run.log" ||
    problem "the report does not say that the 2 s recordings played 2 s, not the 3 s asked for"
  run="$(run_folder "$out/run.log")"
  [ -n "$run" ] && [ "$problems" -eq 0 ] && rm -rf "$run"
  [ "$problems" -eq 0 ] || { echo "demo_run_test: $problems problems" >&2; exit 1; }
  echo "demo_run_test: passed"
  exit 0
fi

if [ "$mode" = broken ]; then
  cp -r "$root/demo/config" "$out/config"
  sed -i 's/^vehicle_type=.*/vehicle_type=NO_SUCH_VEHICLE/' "$out/config/nodes.conf"
  ORVANTA_BUILD_DIR="$build" "$root/scripts/demo" --no-setup --duration 1 --config "$out/config" >"$out/run.log" 2>&1
  status=$?
  cat "$out/run.log"
  [ "$status" -ne 0 ] || problem "scripts/demo succeeded with a vehicle type the node does not know"
  check_left "$out/run.log"
  run="$(run_folder "$out/run.log")"
  if [ -z "$run" ] || [ ! -f "$run/canbus.log" ]; then
    problem "the failed run kept no canbus log"
  else
    first="$(awk '{ gsub(/\033\[[0-9;]*m/, "") } /\[ *(ERROR|FATAL|error|critical)\]/ { print; exit }' "$run/canbus.log")"
    [ -n "$first" ] || problem "the canbus node logged no error line"
    grep -qxF "demo:   canbus, first error in $run/canbus.log:" "$out/run.log" &&
      grep -qxF "    $first" "$out/run.log" || problem "the report does not quote the canbus node's first error: $first"
    # Lines every healthy run prints are no cause: the report quotes none.
    for healthy in "cannot get CPU temperature" "use system time!" "reach end of file"; do
      grep -qF "$healthy" "$out/run.log" && problem "the report quotes a line every healthy run prints: $healthy"
    done
    rm -rf "$run"
  fi
  [ "$problems" -eq 0 ] || { echo "demo_run_test: $problems problems" >&2; exit 1; }
  echo "demo_run_test: passed"
  exit 0
fi

runs=1
[ "$mode" = twice ] || [ "$mode" = stale ] && runs=2
# The shortest and the fastest documented replays: a second of wall time.
run_args=(--duration 3 --rate 0.5)
[ "$mode" = stale ] && run_args=(--duration 10 --rate 0.5)
[ "$mode" = short ] && run_args=(--duration 1)
[ "$mode" = fast ] && run_args=(--rate 5)
for ((i = 1; i <= runs; i++)); do
  if [ "$mode" = stale ] && [ "$i" = 2 ]; then
    # A process of another lidar model attached to lidar_top (an object of
    # 1,392 bytes, its semaphores, one user counted) and killed.
    mkfifo "$out/hold"
    "$build/bin/frame_channel_peer" hold "${ORVANTA_CHANNEL_PREFIX}lidar_top" 1320 <"$out/hold" >"$out/held" &
    holder=$!
    exec 9>"$out/hold"
    waited=0
    until grep -q ready "$out/held" 2>/dev/null || [ "$waited" -ge 300 ]; do sleep 0.1; waited=$((waited + 1)); done
    kill -KILL "$holder"
    wait "$holder" 2>/dev/null
    exec 9>&-
    [ "$(stat -c %s "/dev/shm/${ORVANTA_CHANNEL_PREFIX}lidar_top" 2>/dev/null)" = 1392 ] ||
      problem "no lidar_top object of 1392 bytes was left behind"
  fi
  ORVANTA_BUILD_DIR="$build" "$root/scripts/demo" --no-setup "${run_args[@]}" --keep >"$out/run$i.log" 2>&1
  status=$?
  cat "$out/run$i.log"
  [ "$status" -eq 0 ] || problem "run $i: scripts/demo exited with $status"
  before=$problems
  check_run "$out/run$i.log"
  run="$(run_folder "$out/run$i.log")"
  [ -n "$run" ] && [ "$problems" -eq "$before" ] && [ "$status" -eq 0 ] && rm -rf "$run"
done
if [ "$mode" = stale ]; then
  for topic in "${cloud_topics[@]}"; do
    grep -Eq "^  $topic: [0-9]+x[0-9]+$" "$out/run2.log" ||
      problem "after the leftover object, the clouds of $topic are not all one whole revolution"
  done
fi
if [ "$mode" = twice ] || [ "$mode" = stale ]; then
  clouds "$out/run1.log" >"$out/clouds1"
  clouds "$out/run2.log" >"$out/clouds2"
  if ! diff "$out/clouds1" "$out/clouds2" >&2; then
    problem "the two replays published different clouds"
  fi
  [ -s "$out/clouds1" ] || problem "no clouds to compare"
fi
[ "$problems" -eq 0 ] || { echo "demo_run_test: $problems problems" >&2; exit 1; }
echo "demo_run_test: passed"
