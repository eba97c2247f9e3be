#!/usr/bin/env bash
# Installs the Debian packages Kestu needs. Usage: scripts/install-deps.sh [run|test]
#   run  (the default): what building and running the program needs (scripts/packages/*.txt)
#   test: that, and what the tests need on top (scripts/packages/test/*.txt)
# Safe to run again: it does nothing when all of them are present, and refreshes the package index
# at most once. Whatever it installs, the desktop keeps the sound server it had: the tests' sound
# servers (PulseAudio, PipeWire) enable their user services and autostart entries for every user
# when installed, and those this run enabled are disabled again (the tests start their own).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
set_name=${1:-run}

lists=("$here"/packages/*.txt)
case "$set_name" in
  run) ;;
  test) lists+=("$here"/packages/test/*.txt) ;;
  *) echo "Usage: $0 [run|test]" >&2; exit 2 ;;
esac

mapfile -t wanted < <(cat "${lists[@]}" | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
mapfile -t installed < <(dpkg-query -W -f='${Package} ${Status}\n' "${wanted[@]}" 2>/dev/null |
  awk '$2 == "install" && $3 == "ok" && $4 == "installed" { print $1 }')
missing=($(comm -23 <(printf '%s\n' "${wanted[@]}") <(printf '%s\n' "${installed[@]}" | sort -u)))
if ((${#missing[@]} == 0)); then
  exit 0
fi
if [[ $(id -u) -ne 0 ]]; then
  echo "Missing packages (run 'make deps' as root to install them, or 'make test-deps' for the tests): ${missing[*]}" >&2
  exit 1
fi

# The sound servers' user units and autostart entry, as they are before the installation.
sound_units=(pulseaudio.service pulseaudio.socket pipewire.service pipewire.socket pipewire-pulse.service
  pipewire-pulse.socket wireplumber.service)
autostart=/etc/xdg/autostart/pulseaudio.desktop
# A user unit is enabled for every user by links in /etc/systemd/user/*.wants/ (what
# `systemctl --global enable` and the packages' scripts make).
unit_links() { find /etc/systemd/user -path "*.wants/$1" 2>/dev/null | sort; }
declare -A links_before
for unit in "${sound_units[@]}"; do links_before[$unit]=$(unit_links "$unit"); done
autostart_before=no
[[ -e "$autostart" ]] && autostart_before=yes

# Also when the installation fails half way: what it configured is undone all the same.
keep_sound_server() {
  for unit in "${sound_units[@]}"; do
    [[ -n "${links_before[$unit]}" || -z "$(unit_links "$unit")" ]] && continue
    echo "Keeping the desktop's sound server: $unit is no longer started for users (the tests start their own)"
    if ! { command -v systemctl >/dev/null && systemctl --global disable --quiet "$unit" 2>/dev/null; }; then
      unit_links "$unit" | xargs -r rm -f
    fi
  done
  if [[ $autostart_before == no && -e "$autostart" ]]; then
    echo "Keeping the desktop's sound server: removing $autostart"
    rm -f "$autostart"
  fi
}
trap keep_sound_server EXIT

export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 update -qq
apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
