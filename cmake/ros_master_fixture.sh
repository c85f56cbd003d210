#!/usr/bin/env bash
# Starts or stops a ROS master on 127.0.0.1 for a CTest fixture.
#   ros_master_fixture.sh start <dir>   free port, master in its own session,
#                                       waits until it answers; writes <dir>/port
#                                       and <dir>/pid, ROS_HOME is <dir>/ros_home
#   ros_master_fixture.sh stop <dir>    stops the master's session
set -euo pipefail

action="$1"
dir="$2"
py=/usr/bin/python3

stop_master() {
  if [ -f "$dir/pid" ]; then
    local pid
    pid="$(cat "$dir/pid")"
    kill -TERM -- "-$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- "-$pid" 2>/dev/null || true
    rm -f "$dir/pid"
  fi
}

case "$action" in
  start)
    stop_master  # one left over from an interrupted run
    rm -rf "$dir"
    mkdir -p "$dir/ros_home/log"
    export ROS_IP=127.0.0.1 ROS_HOME="$dir/ros_home" ROS_LOG_DIR="$dir/ros_home/log"
    unset ROS_HOSTNAME
    for _ in 1 2 3; do
      port="$($py -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')"
      export ROS_MASTER_URI="http://127.0.0.1:$port"
      # Own session and no inherited descriptors, or CTest waits on the pipe.
      setsid /usr/bin/rosmaster --core -p "$port" -w 3 </dev/null >"$dir/master.log" 2>&1 &
      pid=$!
      echo "$pid" >"$dir/pid"
      for _ in $(seq 1 600); do
        if $py - "$port" "$pid" <<'PY' 2>/dev/null; then
import sys, xmlrpc.client
code, _, pid = xmlrpc.client.ServerProxy("http://127.0.0.1:%s" % sys.argv[1]).getPid("/fixture")
# Only our master counts: another one that took the port first answers too.
sys.exit(0 if code == 1 and pid == int(sys.argv[2]) else 1)
PY
          echo "$port" >"$dir/port"
          echo "ROS master on port $port (pid $pid)"
          exit 0
        fi
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      stop_master  # port taken meanwhile or no answer: try another port
    done
    echo "ROS master did not start; its log:" >&2
    cat "$dir/master.log" >&2 || true
    exit 1
    ;;
  stop)
    stop_master
    ;;
  *)
    echo "usage: $0 start|stop <dir>" >&2
    exit 2
    ;;
esac
