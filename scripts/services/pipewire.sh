#!/usr/bin/env bash
# A private PipeWire with its pulse server for the tests: usage pipewire.sh start|stop
#
# What most desktops run today: pipewire, the wireplumber session manager and pipewire-pulse, each
# started by hand (no systemd here), with a session bus of their own (wireplumber needs one).
# Everything lives under $KESTU_TEST_STATE/pipewire (or $KESTU_PIPEWIRE_STATE when set) with its
# own XDG_RUNTIME_DIR, so concurrent test runs never share a server and the user's own desktop
# sound is never touched. The configuration is written here, not taken from /etc or /usr/share:
# no sound cards, cameras or Bluetooth are looked for, and nothing asks for realtime priority.
#
# Devices, the same as scripts/services/pulseaudio.sh makes on PulseAudio:
#   kestu_speakers    null sink, the default sink: what "the speakers play"
#   kestu_headset     null sink, a second output (a call on a headset while the speakers play)
#   kestu_mic_sink    null sink into which tests play what "the microphone hears"
#   kestu_microphone  kestu_mic_sink's monitor remapped as a real source: the default source
#
# "start" prints KEY=VALUE lines for the tests: KESTU_PIPEWIRE_SERVER (a libpulse server address)
# and KESTU_PIPEWIRE_PULSE_PID (the pulse server's process). Tests that play into or record from
# this shared server take the ctest RESOURCE_LOCK "kestu_pipewire"; tests that change its devices or
# kill it start one of their own with this script and another state folder.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/processes.bash"

state=${KESTU_PIPEWIRE_STATE:-${KESTU_TEST_STATE:?KESTU_TEST_STATE or KESTU_PIPEWIRE_STATE must be set}/pipewire}
runtime=$state/runtime
server=unix:$runtime/pulse/native

environment() {
  export HOME=$state/home XDG_RUNTIME_DIR=$runtime XDG_CONFIG_HOME=$state/config
  export XDG_STATE_HOME=$state/state XDG_DATA_HOME=$state/data
  unset DISPLAY WAYLAND_DISPLAY PULSE_SERVER PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR PIPEWIRE_CONFIG_DIR \
    DBUS_SESSION_BUS_ADDRESS JACK_DEFAULT_SERVER
}

write_configuration() {
  mkdir -p "$state/config/wireplumber/main.lua.d" "$state/config/wireplumber/bluetooth.lua.d"
  cat >"$state/pipewire.conf" <<'EOF'
context.properties = {
    core.daemon = true
    core.name = pipewire-0
    default.clock.rate = 48000
    default.clock.allowed-rates = [ 48000 ]
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.* = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-device-factory }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-client-device }
    { name = libpipewire-module-access }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-session-manager }
]
context.objects = [
    { factory = spa-node-factory
        args = {
            factory.name = support.node.driver
            node.name = Dummy-Driver
            node.group = pipewire.dummy
            priority.driver = 20000
        }
    }
]
EOF
  cat >"$state/pipewire-pulse.conf" <<EOF
context.properties = {
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.* = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-protocol-pulse
        args = {
            server.address = [ "$server" ]
        }
    }
]
EOF
  cat >"$state/wireplumber.conf" <<'EOF'
context.properties = {
    log.level = 2
    wireplumber.script-engine = lua-scripting
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.* = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-client-device }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-session-manager }
]
wireplumber.components = [
    { name = libwireplumber-module-lua-scripting, type = module }
    { name = main.lua, type = config/lua }
    { name = policy.lua, type = config/lua }
]
EOF
  # Replaces the packaged list of what the session manager enables: no device monitors, and idle
  # nodes are not suspended (a suspended null sink's monitor delivers nothing).
  cat >"$state/config/wireplumber/main.lua.d/90-enable-all.lua" <<'EOF'
load_module("metadata")
default_access.enable()
device_defaults.enable()
stream_defaults.enable()
load_script("intended-roles.lua")
EOF
  : >"$state/config/wireplumber/bluetooth.lua.d/90-enable-all.lua"
}

start() {
  mkdir -p "$state/home" "$runtime/pulse" "$state/config" "$state/state" "$state/data"
  chmod 700 "$state" "$runtime" "$runtime/pulse"
  environment
  write_configuration
  : >"$state/pids"

  local bus
  bus=$(dbus-daemon --session --fork --nopidfile --address="unix:path=$runtime/bus" --print-address=1 --print-pid=1 \
    </dev/null 2>>"$state/daemon.log")
  echo "$bus" | sed -n 2p >>"$state/pids"
  export DBUS_SESSION_BUS_ADDRESS=$(echo "$bus" | sed -n 1p)

  setsid pipewire -c "$state/pipewire.conf" </dev/null >>"$state/daemon.log" 2>&1 &
  echo $! >>"$state/pids"
  local deadline=$((SECONDS + 20))
  until [[ -S $runtime/pipewire-0 ]]; do
    if ((SECONDS > deadline)); then fail "PipeWire did not start"; fi
    sleep 0.05
  done
  setsid wireplumber -c "$state/wireplumber.conf" </dev/null >>"$state/daemon.log" 2>&1 &
  echo $! >>"$state/pids"
  setsid pipewire-pulse -c "$state/pipewire-pulse.conf" </dev/null >>"$state/daemon.log" 2>&1 &
  local pulse=$!
  echo $pulse >>"$state/pids"

  export PULSE_SERVER=$server
  deadline=$((SECONDS + 20))
  until pactl info >/dev/null 2>&1; do
    if ((SECONDS > deadline)) || ! alive "$pulse"; then fail "pipewire-pulse did not start"; fi
    sleep 0.05
  done
  pactl load-module module-null-sink sink_name=kestu_speakers format=float32le rate=48000 channels=2 \
    sink_properties=device.description=Speakers >/dev/null
  pactl load-module module-null-sink sink_name=kestu_headset format=float32le rate=48000 channels=2 \
    sink_properties=device.description=Headset >/dev/null
  pactl load-module module-null-sink sink_name=kestu_mic_sink format=float32le rate=48000 channels=1 \
    sink_properties=device.description=MicrophoneInput >/dev/null
  pactl load-module module-remap-source source_name=kestu_microphone master=kestu_mic_sink.monitor channels=1 \
    source_properties=device.description=Microphone >/dev/null

  # The session manager makes a device the default a moment after it is asked to.
  deadline=$((SECONDS + 20))
  until [[ $(pactl get-default-sink 2>/dev/null) == kestu_speakers && $(pactl get-default-source 2>/dev/null) == kestu_microphone ]]; do
    if ((SECONDS > deadline)); then fail "PipeWire did not take the test devices as its defaults"; fi
    pactl set-default-sink kestu_speakers >/dev/null 2>&1 || true
    pactl set-default-source kestu_microphone >/dev/null 2>&1 || true
    sleep 0.1
  done

  # A low-latency reader stays on each monitor, as on PulseAudio: an output that nothing records
  # at low latency starts a new stream a quantum or more late (measured: 30 to 80 ms), which would
  # put two sounds that tests start together that far apart.
  for monitor in kestu_speakers.monitor kestu_headset.monitor kestu_mic_sink.monitor; do
    setsid parec --raw --latency-msec=10 -d "$monitor" </dev/null >/dev/null 2>>"$state/daemon.log" &
    echo $! >>"$state/pids"
  done

  for source in kestu_speakers.monitor kestu_microphone; do
    if ! timeout 20 bash -c 'parec --raw --latency-msec=10 -d "$1" 2>/dev/null | head -c 4096 >/dev/null' _ "$source"; then
      fail "PipeWire source $source delivered no data"
    fi
  done

  echo "KESTU_PIPEWIRE_SERVER=$server"
  echo "KESTU_PIPEWIRE_PULSE_PID=$pulse"
}

# A failed start stops what it started: the caller only stops services that started.
fail() {
  echo "$1:" >&2
  cat "$state/daemon.log" >&2 || true
  stop
  exit 1
}

stop() {
  # The last started goes first: the pulse server, the session manager, PipeWire, the bus.
  if [[ -f "$state/pids" ]]; then
    while read -r pid; do [[ -n "$pid" ]] && stop_pid "$pid"; done < <(tac "$state/pids")
  fi
  rm -rf "$state"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
