# Helpers for the test service scripts (sourced, not run): watching and stopping the processes a
# service started.

# A process that has exited but is not reaped yet (its parent is init, which may take a while)
# counts as gone.
alive() {
  local stat
  stat=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $stat != Z* ]]
}

# Waits up to 2.5 s for the process to be gone; whether it is.
wait_gone() {
  for _ in $(seq 50); do
    alive "$1" || return 0
    sleep 0.05
  done
  return 1
}

# Asks the process to end, and kills it when it has not after a couple of seconds.
stop_pid() {
  local pid=$1
  alive "$pid" || return 0
  kill "$pid" 2>/dev/null || true
  wait_gone "$pid" || kill -9 "$pid" 2>/dev/null || true
}
