#!/usr/bin/env bash
# The three-machine network of examples/ in one tmux session, one window per
# machine, each window the console of its node (release build).
#   scripts/demo.sh start   starts the session (after make build)
#   scripts/demo.sh stop    ends the three nodes, then the session
# DVM_DEMO_SESSION names the session (default dvm-demo).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
session="${DVM_DEMO_SESSION:-dvm-demo}"
binary="$root/build/release/dvm"
machines=(1 2 3)

port_of() {
  sed -n 's/^port = \([0-9]*\).*/\1/p' "$root/examples/machine$1.toml"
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
      "attach with: tmux attach -t $session" >&2
    exit 1
  fi
  local machine port
  for machine in "${machines[@]}"; do
    port="$(port_of "$machine")"
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "demo: port $port of 127.0.0.1 (machine $machine," \
        "examples/machine$machine.toml) is taken by another program" >&2
      exit 1
    fi
  done

  # One tmux command line, so that every window keeps its node's last words
  # (remain-on-exit) even when the node ends at once.
  local commands=()
  for machine in "${machines[@]}"; do
    local launch="exec '$binary' --config examples/machine$machine.toml"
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
