# The helpers of the tests that run the launch files against the ROS master
# of a CTest fixture (ORVANTA_ROS_MASTER_DIR). Sourced, not run: the test sets
# test_name (the prefix of its problem lines) and out (its temporary folder,
# removed on exit) first. Sourcing it points ROS's environment at the
# fixture's master (ROS_HOME and ROS_LOG_DIR in out) and defines:
#   problem TEXT            counts a problem in $problems and prints it
#   start NAME COMMAND...   runs COMMAND in a session of its own, log out/NAME.log
#   finish NAME SECONDS     waits for it (hang guard), returns its exit status
#   wait_connected ...      waits until publishers hold their subscribers
#   check_echo ...          judges a `rostopic echo -n1`
#   stop_nodes NAME         ends a roslaunch with SIGINT; its nodes must end cleanly
# On exit every session it started is killed and out is removed.
problems=0
problem() { echo "$test_name: $*" >&2; problems=$((problems + 1)); }
py=/usr/bin/python3

master_dir="${ORVANTA_ROS_MASTER_DIR:?run through ctest: needs the ROS master fixture}"
port="$(cat "$master_dir/port")"
export ROS_MASTER_URI="http://127.0.0.1:$port" ROS_IP=127.0.0.1 ROS_HOME="$out/ros" ROS_LOG_DIR="$out/ros/log"
export ROSCONSOLE_STDOUT_LINE_BUFFERED=1
unset ROS_HOSTNAME
mkdir -p "$ROS_LOG_DIR"

declare -A pids=()
# start NAME COMMAND...: in its own session, output to NAME.log.
start() {
  local name="$1"; shift
  setsid "$@" </dev/null >"$out/$name.log" 2>&1 &
  pids[$name]=$!
}
# kill_session PID: SIGKILL to the session PID leads and to the sessions of
# its children (roslaunch starts every node in a session of its own).
kill_session() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do kill -KILL -- "-$child" 2>/dev/null; done
  kill -KILL -- "-$1" 2>/dev/null
}
# finish NAME SECONDS: wait for it (hang guard), then its exit status.
finish() {
  local pid="${pids[$1]}" waited=0 status
  while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt $(($2 * 10)) ]; do sleep 0.1; waited=$((waited + 1)); done
  if kill -0 "$pid" 2>/dev/null; then
    problem "$1 still runs after $2 s; its log:"; cat "$out/$1.log" >&2
    kill_session "$pid"
  fi
  wait "$pid"; status=$?
  unset "pids[$1]"
  return "$status"
}
cleanup() {
  local name
  for name in "${!pids[@]}"; do kill_session "${pids[$name]}"; done
  rm -rf "$out"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM


# wait_connected TOPIC|NODE|PREFIX,PREFIX...: until NODE, publishing TOPIC,
# holds a connection to a subscriber per listed prefix of a node name
# (rostopic's and rosbag's anonymous nodes): only then may the replay start,
# so that no subscriber misses it.
wait_connected() {
  "$py" - "$ROS_MASTER_URI" "$@" <<'PY'
import collections, sys, time, xmlrpc.client
master = xmlrpc.client.ServerProxy(sys.argv[1])
wanted = [item.split("|") for item in sys.argv[2:]]
deadline = time.monotonic() + 120  # hang guard only
while wanted and time.monotonic() < deadline:
    left = []
    for topic, node, prefixes in wanted:
        connected = False
        try:
            code, _, uri = master.lookupNode("/launch_test", node)
            if code == 1:
                code, _, bus = xmlrpc.client.ServerProxy(uri).getBusInfo("/launch_test")
                peers = [str(c[1]) for c in bus if code == 1 and c[2] == "o" and c[4] == topic]
                need = collections.Counter(prefixes.split(","))
                connected = all(sum(p.startswith(prefix) for p in peers) >= n for prefix, n in need.items())
        except (OSError, xmlrpc.client.Error):
            pass
        if not connected:
            left.append((topic, node, prefixes))
    wanted = left
    time.sleep(0.2)
for topic, node, prefixes in wanted:
    print("%s has not every subscriber (%s) connected on %s" % (node, prefixes, topic), file=sys.stderr)
sys.exit(1 if wanted else 0)
PY
}

# check_echo NAME TOPIC SECONDS [PATTERN]: the echo NAME ends with one message
# (holding a line that matches PATTERN).
check_echo() {
  if ! finish "$1" "$3"; then
    problem "rostopic echo -n1 $2 failed:"; cat "$out/$1.log" >&2
  elif ! grep -q "^header:" "$out/$1.log" || ! grep -q "^---$" "$out/$1.log"; then
    problem "rostopic echo -n1 $2 printed no message:"; cat "$out/$1.log" >&2
  elif [ -n "${4:-}" ] && ! grep -qE "$4" "$out/$1.log"; then
    problem "rostopic echo -n1 $2 printed no line matching $4:"; cat "$out/$1.log" >&2
  fi
}

# stop_nodes NAME: SIGINT to the roslaunch NAME; it and each node must end cleanly.
stop_nodes() {
  kill -INT "${pids[$1]}" 2>/dev/null
  finish "$1" 120 || problem "roslaunch of $1 exited with an error"
  if grep -E "process has died|REQUIRED process" "$out/$1.log" >&2; then
    problem "a node of $1 died; the launch log:"; cat "$out/$1.log" >&2
  fi
}
