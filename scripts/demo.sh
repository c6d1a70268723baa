#!/usr/bin/env bash
# The three-machine network of examples/ in one tmux session, one window per
# machine, each window the console of its node (release build).
#   scripts/demo.sh start   starts the session (after make build)
#   scripts/demo.sh stop    ends the three nodes, then the session
# DVM_DEMO_SESSION names the session (default dvm-demo). DEMO_PORTS gives
# the three machines' ports instead of those of examples/ (9001 to 9003),
# e.g. DEMO_PORTS="19001 19002 19003" (blanks or commas between them).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
session="${DVM_DEMO_SESSION:-dvm-demo}"
binary="$root/build/release/dvm"
machines=(1 2 3)
positions=("" "1,2" "3,4" "5,6")

ports=("")
if [ -n "${DEMO_PORTS:-}" ]; then
  read -r -a given <<<"${DEMO_PORTS//,/ }"
  if [ "${#given[@]}" -ne 3 ]; then
    echo "demo: DEMO_PORTS=\"$DEMO_PORTS\": three ports are needed," \
      "one per machine" >&2
    exit 2
  fi
  for port in "${given[@]}"; do
    if ! [[ $port =~ ^[0-9]+$ ]] || [ "$port" -lt 1 ] ||
      [ "$port" -gt 65535 ]; then
      echo "demo: DEMO_PORTS=\"$DEMO_PORTS\": \"$port\" is not a port" \
        "number from 1 to 65535" >&2
      exit 2
    fi
    ports+=("$port")
  done
else
  for machine in "${machines[@]}"; do
    ports+=("$(sed -n 's/^port = \([0-9]*\).*/\1/p' \
      "$root/examples/machine$machine.toml")")
  done
fi

port_of() { echo "${ports[$1]}"; }

# The options that move machine $1 and the machines it knows to the ports
# chosen; none when they are those of examples/.
port_options() {
  [ -n "${DEMO_PORTS:-}" ] || return 0
  local other
  printf " --port %s" "$(port_of "$1")"
  for other in "${machines[@]}"; do
    [ "$other" = "$1" ] && continue
    printf " --peer %s,%s,127.0.0.1,%s" "$other" "${positions[$other]}" \
      "$(port_of "$other")"
  done
}

start() {
  if ! command -v tmux >/dev/null; then
    echo "demo: tmux is not installed (scripts/setup.sh demo installs it)" >&2
    exit 1
  fi
  if [ ! -x "$binary" ]; then
    echo "demo: $binary is missing; build it with: make build" >&2
    exit 1
  fi
  if tmux has-session -t "=$session" 2>/dev/null; then
    echo "demo: the session $session is running already;" \
      "attach with: tmux attach -t $session, or start another one with" \
      "DVM_DEMO_SESSION=NAME" >&2
    exit 1
  fi
  local machine port
  for machine in "${machines[@]}"; do
    port="$(port_of "$machine")"
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "demo: port $port of 127.0.0.1 (machine $machine," \
        "examples/machine$machine.toml) is taken by another program;" \
        "choose others with DEMO_PORTS=\"P1 P2 P3\"" >&2
      exit 1
    fi
  done

  # One tmux command line, so that every window keeps its node's last words
  # (remain-on-exit) even when the node ends at once.
  local commands=()
  for machine in "${machines[@]}"; do
    local launch
    launch="exec '$binary' --config examples/machine$machine.toml$(port_options "$machine")"
    if [ "$machine" = "${machines[0]}" ]; then
      commands+=(new-session -d -s "$session" -n "machine$machine"
        -c "$root" -x 100 -y 40 "$launch" \;)
    else
      commands+=(new-window -t "$session:" -n "machine$machine" -c "$root"
        "$launch" \;)
    fi
    commands+=(set-option -w -t "$session:machine$machine" remain-on-exit on \;)
  done
  commands+=(select-window -t "$session:machine1")
  tmux -u "${commands[@]}"

  cat <<EOF
The three machines run in the tmux session $session, one window each:
  machine1 (1, 2) port $(port_of 1)   only 2 units of 02 사이다
  machine2 (3, 4) port $(port_of 2)
  machine3 (5, 6) port $(port_of 3)
Attach:  tmux attach -t $session
Switch:  Ctrl-b n / Ctrl-b p (next / previous window), Ctrl-b w (list)
Try:     in machine1 choose 1, type "02 5", note the code; in machine2
         choose 2 and type the code.
Detach:  Ctrl-b d          Stop: make demo-stop
EOF
}

stop() {
  if ! tmux has-session -t "=$session" 2>/dev/null; then
    echo "demo: no session $session is running"
    return 0
  fi
  # The nodes end on SIGTERM; the session's windows then close with it.
  local pids
  pids="$(tmux list-panes -s -t "=$session" -F '#{pane_dead} #{pane_pid}' |
    awk '$1 == 0 { print $2 }')"
  local pid
  for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
  local waited=0
  while [ $waited -lt 50 ]; do
    local alive=0
    for pid in $pids; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ $alive -eq 0 ] && break
    sleep 0.1
    waited=$((waited + 1))
  done
  tmux kill-session -t "=$session"
  echo "demo: stopped the session $session"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
