#!/usr/bin/env bash
# Installs a built tree as a desktop application and checks it the way a
# desktop sees it: scripts/package_test.sh BUILD_DIR (as root).
#  1. `cmake --install` into a temporary prefix; the desktop entry and the
#     AppStream metadata pass desktop-file-validate and appstreamcli.
#  2. CPack makes the Debian package; apt-get installs it.
#  3. The installed program starts under a private X server with a private
#     PulseAudio server; its window appears with the desktop entry's
#     StartupWMClass as its class and the theme's icon.
#  4. The package is removed; nothing is left behind.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "$1")
id=com.corvane.vexmoor

work=$(mktemp -d /tmp/vx-package.XXXXXX)
pids=()
installed=0
app=
apt() {
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=120 -y -qq "$@"
}
# Ends the processes given: TERM, up to 5 s, then KILL.
stop() {
  [ $# -gt 0 ] || return 0
  kill "$@" 2>/dev/null || true
  local i
  for ((i = 0; i < 25; i++)); do
    kill -0 "$@" 2>/dev/null || return 0
    sleep 0.2
  done
  kill -KILL "$@" 2>/dev/null || true
}
cleanup() {
  local rc=$?
  # The program first, while its display and sound server are still there.
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    stop "${pids[i]}"
    wait "${pids[i]}" 2>/dev/null || true
  done
  if [ $installed -eq 1 ]; then
    apt remove vexmoor >/dev/null || rc=1
  fi
  if [ $rc -ne 0 ]; then
    for log in "$work"/*.log; do
      [ -s "$log" ] && { echo "--- $log"; tail -30 "$log"; }
    done
  fi
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT
fail() {
  echo "package: $*" >&2
  exit 1
}
# Polls `$@` every 0.2 s for up to `limit` seconds.
wait_for() {
  local limit=$1
  shift
  local i
  for ((i = 0; i < limit * 5; i++)); do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}

echo "package: install tree"
cmake --install "$build" --prefix "$work/prefix" --strip >"$work/install.log"
for f in bin/vexmoor share/applications/$id.desktop share/metainfo/$id.metainfo.xml \
  share/icons/hicolor/{32x32,128x128,256x256}/apps/$id.png \
  share/icons/hicolor/scalable/apps/$id.svg; do
  [ -s "$work/prefix/$f" ] || fail "the install tree lacks $f"
done
desktop-file-validate "$work/prefix/share/applications/$id.desktop"
appstreamcli validate --no-net "$work/prefix/share/metainfo/$id.metainfo.xml"

echo "package: Debian package (${SECONDS}s)"
(cd "$build" && cpack -G DEB -B "$work/deb" >"$work/cpack.log")
deb="$work/deb/vexmoor_$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")_amd64.deb"
[ -f "$deb" ] || fail "cpack made no $(basename "$deb")"
dpkg-deb -f "$deb" Depends Recommends
# A package left by an earlier run that stopped halfway goes first.
if dpkg-query -W vexmoor >/dev/null 2>&1; then apt remove vexmoor >/dev/null; fi
installed=1
apt install "$deb" >"$work/apt.log"
[ -x /usr/bin/vexmoor ] || fail "the package installed no /usr/bin/vexmoor"
wmclass=$(sed -n 's/^StartupWMClass=//p' "/usr/share/applications/$id.desktop")
[ -n "$wmclass" ] || fail "the installed desktop entry has no StartupWMClass"

echo "package: start the installed program (${SECONDS}s)"
mkdir -p "$work/home" "$work/run/pulse" "$work/pulse-state"
chmod 700 "$work/run"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/home/.config" \
  XDG_DATA_HOME="$work/home/.local/share" XDG_CACHE_HOME="$work/home/.cache" \
  PULSE_RUNTIME_PATH="$work/run/pulse" PULSE_STATE_PATH="$work/pulse-state" NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS PULSE_SERVER
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
wait_for 10 test -s "$work/display" || fail "Xvfb did not start"
DISPLAY=":$(head -1 "$work/display")"
export DISPLAY
pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --system=no \
  --realtime=no --high-priority=no --log-target=stderr --log-level=warning \
  -L "module-native-protocol-unix auth-anonymous=1 socket=$work/run/native" \
  -L "module-null-sink sink_name=speakers" 2>"$work/pulse.log" &
pids+=($!)
export PULSE_SERVER="unix:$work/run/native"
wait_for 10 pactl info >/dev/null 2>&1 || fail "the private PulseAudio server did not start"

/usr/bin/vexmoor >"$work/vexmoor.log" 2>&1 &
app=$!
pids+=("$app")
window_of_app() {
  kill -0 "$app" 2>/dev/null || fail "vexmoor ended at start"
  window=$(xdotool search --onlyvisible --pid "$app" 2>/dev/null | head -1)
  [ -n "$window" ]
}
wait_for 60 window_of_app || fail "no window of vexmoor appeared within 60 s"
got=$(xprop -id "$window" WM_CLASS)
echo "package: window $window: $got"
[[ "$got" == "WM_CLASS(STRING) = \"$wmclass\", \"$wmclass\"" ]] ||
  fail "the window's class is not the desktop entry's StartupWMClass \"$wmclass\""
# The embedded image is 32 px wide; a larger one comes from the icon theme
# under the desktop entry's Icon name.
icon=$(sed -n 's/^Icon=//p' "/usr/share/applications/$id.desktop")
[ -f "/usr/share/icons/hicolor/256x256/apps/$icon.png" ] || fail "no themed icon named $icon"
sizes=$(xprop -id "$window" _NET_WM_ICON | sed -n 's/.*Icon (\([0-9]*\) x [0-9]*).*/\1/p' | sort -un |
  tr '\n' ' ')
echo "package: window icon widths: $sizes"
if [ -z "${sizes// /}" ] || [ "$sizes" = "32 " ]; then fail "the window does not show the themed icon"; fi

# The program and the web engine's processes it started end together.
helpers=$(pgrep -P "$app" | tr '\n' ' ' || true)
stop "$app"
wait "$app" 2>/dev/null || true
# shellcheck disable=SC2086
wait_for 10 eval '! kill -0 '"$helpers"' 2>/dev/null' || {
  # shellcheck disable=SC2086
  stop $helpers
  fail "processes of the program outlived it: $helpers"
}

echo "package: remove (${SECONDS}s)"
installed=0
apt remove vexmoor >/dev/null
if [ -e /usr/bin/vexmoor ] || [ -e "/usr/share/applications/$id.desktop" ]; then
  fail "removing the package left its files"
fi
echo "package: installed, started and removed in ${SECONDS}s"
