#!/usr/bin/env bash
# Installs the Debian packages Kestu needs. Usage: scripts/install-deps.sh [run|test]
#   run  (the default): what building and running the program needs (scripts/packages/*.txt)
#   test: that, and what the tests need on top (scripts/packages/test/*.txt)
# Safe to run again: it does nothing when all of them are present, and refreshes the package index
# at most once. Whatever it installs, the desktop keeps the sound server it had: the tests' sound
# servers (PulseAudio, PipeWire) enable their user services and autostart entries for every user
# when installed, and PulseAudio its autospawn on a system without systemd; what this run enabled
# is disabled again (the tests start their own servers).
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
  if [[ $set_name == test ]]; then
    echo "Missing packages (run 'make test-deps' as root to install them): ${missing[*]}" >&2
  else
    echo "Missing packages (run 'make deps' as root to install them, or 'make test-deps' for the tests): ${missing[*]}" >&2
  fi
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
# Without systemd, PulseAudio's package turns autospawn on through an init script: its installation
# links the script into the runlevels (/etc/rc[2-5].d/S01pulseaudio-enable-autospawn) and runs it,
# and the script writes the flag that /etc/pulse/client.conf.d/01-enable-autospawn.conf reads. Every
# program of the desktop that plays sound would then start a PulseAudio of its own. (With systemd
# the script is masked and its links do nothing.)
autospawn_script=pulseaudio-enable-autospawn
autospawn_flag=/run/pulseaudio-enable-autospawn
runlevel_links() { find /etc/rc[2-5].d -name "[SK][0-9][0-9]$autospawn_script" 2>/dev/null | sort; }
autospawn_links_before=$(runlevel_links)
autospawn_flag_before=no
[[ -e "$autospawn_flag" ]] && autospawn_flag_before=yes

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
  # Links turned off (K) rather than removed: a later upgrade's update-rc.d keeps them off, where it
  # would make missing ones again.
  if [[ -z "$autospawn_links_before" ]] && runlevel_links | grep -q '/S[0-9][0-9]'; then
    echo "Keeping the desktop's sound server: $autospawn_script no longer runs at boot"
    if ! update-rc.d "$autospawn_script" disable >/dev/null 2>&1 || runlevel_links | grep -q '/S[0-9][0-9]'; then
      runlevel_links | grep '/S[0-9][0-9]' | xargs -r rm -f
    fi
  fi
  if [[ $autospawn_flag_before == no && -e "$autospawn_flag" ]]; then
    echo "Keeping the desktop's sound server: removing $autospawn_flag (PulseAudio's autospawn)"
    rm -f "$autospawn_flag"
  fi
}
trap keep_sound_server EXIT

export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 update -qq
apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
