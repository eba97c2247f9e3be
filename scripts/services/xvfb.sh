#!/usr/bin/env bash
# A private X server for the tests that need real rendering (pixels, shader effects, blur,
# screenshots): usage xvfb.sh start|stop
#
# Xvfb picks a free display number itself (-displayfd), so concurrent test runs never share a
# server. Qt draws on it with OpenGL through Mesa's llvmpipe. Access needs the cookie in the
# server's own authority file; nothing listens on TCP. No window manager runs: tests that need
# one start it on this display themselves.
#
# "start" prints KEY=VALUE lines for the tests:
#   KESTU_TEST_DISPLAY     the display, e.g. ":99"
#   KESTU_TEST_XAUTHORITY  the authority file holding its cookie
# State lives under $KESTU_TEST_STATE/xvfb (or $KESTU_XVFB_STATE when set).
set -euo pipefail

state=${KESTU_XVFB_STATE:-${KESTU_TEST_STATE:?KESTU_TEST_STATE or KESTU_XVFB_STATE must be set}/xvfb}
screen=${KESTU_XVFB_SCREEN:-1920x1080x24}

start() {
  mkdir -p "$state"
  chmod 700 "$state"
  # The server reads its cookie from one file before it knows its display number; clients find
  # the cookie by display number in another, written once Xvfb has told its number.
  local authority=$state/Xauthority server_authority=$state/Xauthority.server cookie
  cookie=$(mcookie)
  : >"$server_authority"
  xauth -q -f "$server_authority" add :0 MIT-MAGIC-COOKIE-1 "$cookie" 2>/dev/null

  local fifo=$state/displayfd
  rm -f "$fifo"
  mkfifo "$fifo"
  setsid Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -auth "$server_authority" +extension GLX \
    -noreset 3>"$fifo" </dev/null >/dev/null 2>"$state/xvfb.log" &
  echo $! >"$state/xvfb.pid"

  local number=""
  if ! read -r -t 20 number <"$fifo" || [[ -z "$number" ]]; then
    echo "Xvfb did not start; see $state/xvfb.log" >&2
    cat "$state/xvfb.log" >&2 || true
    stop
    return 1
  fi
  rm -f "$fifo"
  echo ":$number" >"$state/display"
  : >"$authority"
  xauth -q -f "$authority" add ":$number" MIT-MAGIC-COOKIE-1 "$cookie" 2>/dev/null

  echo "KESTU_TEST_DISPLAY=:$number"
  echo "KESTU_TEST_XAUTHORITY=$authority"
}

alive() {
  local stat
  stat=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $stat != Z* ]]
}

stop() {
  if [[ -f "$state/xvfb.pid" ]]; then
    local pid
    pid=$(cat "$state/xvfb.pid")
    if alive "$pid"; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 50); do
        alive "$pid" || break
        sleep 0.05
      done
      alive "$pid" && kill -9 "$pid" 2>/dev/null || true
    fi
  fi
  rm -rf "$state"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
