#!/usr/bin/env bash
# A private PulseAudio daemon for the tests: usage pulseaudio.sh start|stop
#
# Everything lives under $KESTU_TEST_STATE/pulseaudio (or $KESTU_PULSE_STATE when set), so
# concurrent test runs, and tests that start a daemon of their own, never share a server.
#
# Devices:
#   kestu_speakers    null sink, the default sink: what "the speakers play"
#   kestu_headset     null sink, a second output (a call on a headset while the speakers play)
#   kestu_mic_sink    null sink into which tests play what "the microphone hears"
#   kestu_microphone  kestu_mic_sink's monitor remapped as a real source: the default source
# A low-latency reader stays on each monitor: without one a null sink renders in blocks of up to
# two seconds and a new recording stream waits that long for its first data.
#
# Clients send audio over the socket, not through shared memory (--disable-shm). With shared
# memory, PulseAudio 16 aborts or crashes when a playing client disconnects while a monitor's
# recorder still holds the last reference to one of its blocks: one thread frees that block while
# another releases the client's imports. A player and a few recorders in the sink's own format,
# reconnecting in a loop, bring a daemon down within minutes; without shared memory, no block is
# ever imported from a client.
#
# "start" prints KEY=VALUE lines for the tests. Tests that play into or record from this shared
# daemon take the ctest RESOURCE_LOCK "kestu_pulseaudio"; tests that change its devices or kill it
# start a daemon of their own with this script and another state folder.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/processes.bash"

state=${KESTU_PULSE_STATE:-${KESTU_TEST_STATE:?KESTU_TEST_STATE or KESTU_PULSE_STATE must be set}/pulseaudio}
socket=$state/native
server=unix:$socket

start() {
  mkdir -p "$state/home" "$state/runtime" "$state/data"
  chmod 700 "$state" "$state/runtime"
  export HOME=$state/home XDG_RUNTIME_DIR=$state/runtime XDG_CONFIG_HOME=$state/home/.config
  export PULSE_RUNTIME_PATH=$state/runtime PULSE_STATE_PATH=$state/data
  unset PULSE_SERVER
  # A small shell stays the daemon's parent and writes how it ended into its log: a shared daemon
  # that dies in the middle of a run takes every later test that uses it along, and its log is
  # what a failed run prints. (A status over 128 is 128 plus the number of the signal.)
  rm -f "$state/daemon.pid"
  DAEMON_LOG=$state/daemon.log DAEMON_PID=$state/daemon.pid setsid bash -c '
    echo $$ >"$DAEMON_PID.watch"
    "$@" </dev/null >/dev/null 2>>"$DAEMON_LOG" &
    echo $! >"$DAEMON_PID.new" && mv "$DAEMON_PID.new" "$DAEMON_PID"
    wait $!
    status=$?
    how="status $status"
    ((status > 128)) && how+=" (SIG$(kill -l $((status - 128))))"
    echo "$(date +%T.%N): pulseaudio ended with $how" >>"$DAEMON_LOG"
  ' kestu-pulseaudio pulseaudio -n --daemonize=no --exit-idle-time=-1 --disable-shm=yes --use-pid-file=no --realtime=no \
    --high-priority=no --disallow-exit=yes --log-level=warning --log-target="file:$state/daemon.log" \
    --load="module-native-protocol-unix socket=$socket auth-anonymous=1" \
    --load="module-null-sink sink_name=kestu_speakers format=float32le rate=48000 channels=2 sink_properties=device.description=Speakers" \
    --load="module-null-sink sink_name=kestu_headset format=float32le rate=48000 channels=2 sink_properties=device.description=Headset" \
    --load="module-null-sink sink_name=kestu_mic_sink format=float32le rate=48000 channels=1 sink_properties=device.description=MicrophoneInput" \
    --load="module-remap-source source_name=kestu_microphone master=kestu_mic_sink.monitor channels=1 source_properties=device.description=Microphone" \
    </dev/null >/dev/null 2>&1 &
  local deadline=$((SECONDS + 20))
  until [[ -s "$state/daemon.pid" ]]; do
    if ((SECONDS > deadline)); then
      echo "PulseAudio did not start: no process" >&2
      return 1
    fi
    sleep 0.01
  done

  export PULSE_SERVER=$server
  deadline=$((SECONDS + 20))
  until pactl info >/dev/null 2>&1; do
    if ((SECONDS > deadline)) || ! alive "$(cat "$state/daemon.pid")"; then
      echo "PulseAudio did not start; see $state/daemon.log" >&2
      cat "$state/daemon.log" >&2 || true
      return 1
    fi
    sleep 0.05
  done
  pactl set-default-sink kestu_speakers
  pactl set-default-source kestu_microphone

  : >"$state/readers.pid"
  for monitor in kestu_speakers.monitor kestu_headset.monitor kestu_mic_sink.monitor; do
    setsid parec --raw --latency-msec=10 -d "$monitor" </dev/null >/dev/null 2>>"$state/daemon.log" &
    echo $! >>"$state/readers.pid"
  done

  # The first stream on a new daemon can wait well over a second for data: wait until probe
  # streams on both inputs get data.
  for source in kestu_speakers.monitor kestu_microphone; do
    if ! timeout 20 bash -c 'parec --raw --latency-msec=10 -d "$1" 2>/dev/null | head -c 4096 >/dev/null' _ "$source"; then
      echo "PulseAudio source $source delivered no data" >&2
      return 1
    fi
  done

  echo "PULSE_SERVER=$server"
  echo "KESTU_PULSE_DAEMON_PID=$(cat "$state/daemon.pid")"
}

stop() {
  if [[ -f "$state/readers.pid" ]]; then
    while read -r pid; do [[ -n "$pid" ]] && stop_pid "$pid"; done <"$state/readers.pid"
  fi
  [[ -f "$state/daemon.pid" ]] && stop_pid "$(cat "$state/daemon.pid")"
  # The shell that watches the daemon writes its last line before the folder goes.
  [[ -f "$state/daemon.pid.watch" ]] && { wait_gone "$(cat "$state/daemon.pid.watch")" || true; }
  rm -rf "$state"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
