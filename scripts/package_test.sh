#!/usr/bin/env bash
# Installs a portable build (-DVX_PORTABLE=ON, target vx_package_step) as a
# desktop application and checks it the way a desktop and other processors
# see it: scripts/package_test.sh BUILD_DIR (as root).
#  1. `cmake --install` into a temporary prefix; the desktop entry and the
#     AppStream metadata pass desktop-file-validate and appstreamcli. The
#     program and its base libraries hold no AVX instructions; with no CPU
#     variant its processor runs, the program says so
#     and ends with exit code 101 (on an emulated plain x86-64 given only the
#     Haswell variant, and with none at all).
#  2. CPack makes the Debian package; apt-get installs it.
#  3. The installed libraries, loaded as the installed program loads them,
#     decode a generated model here and on emulated older processors (qemu
#     user mode: plain x86-64, Nehalem, Sandy Bridge, Haswell), each with the
#     variant it should pick.
#  4. The installed program starts under a private X server with a private
#     PulseAudio server; its window appears with the desktop entry's
#     StartupWMClass as its class and the theme's icon, and it computes with
#     the best CPU variant for this processor.
#  5. The package is removed; nothing is left behind.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "$1")
id=com.corvane.vexmoor
libs=lib/vexmoor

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

# The features each of ggml's x86-64 CPU variants needs, as /proc/cpuinfo
# names them.
haswell="sse4_2 avx f16c fma avx2 bmi2"
skylakex="$haswell avx512f avx512cd avx512vl avx512dq avx512bw"
declare -A variant_needs=(
  [x64]="" [sse42]="sse4_2" [sandybridge]="sse4_2 avx" [ivybridge]="sse4_2 avx f16c"
  [piledriver]="sse4_2 avx f16c fma" [haswell]="$haswell" [alderlake]="$haswell avx_vnni"
  [skylakex]="$skylakex" [cannonlake]="$skylakex avx512vbmi"
  [cascadelake]="$skylakex avx512_vnni" [icelake]="$skylakex avx512vbmi avx512_vnni"
  [cooperlake]="$skylakex avx512_vnni avx512_bf16"
  [zen4]="$skylakex avx512vbmi avx512_vnni avx512_bf16"
  [sapphirerapids]="$skylakex avx512vbmi avx512_vnni avx512_bf16 amx_tile amx_int8"
)
# The variant this processor should compute with: of the shipped variants
# whose features it has, the one that uses the most.
best_variant() {
  local flags v f n runs best="" most=-1
  flags=" $(sed -n 's/^flags[[:space:]]*: //p' /proc/cpuinfo | head -1) "
  for v in "$@"; do
    [ -n "${variant_needs[$v]+set}" ] || fail "the package ships a CPU variant unknown here: $v"
    runs=1 n=0
    for f in ${variant_needs[$v]}; do
      n=$((n + 1))
      [[ "$flags" == *" $f "* ]] || runs=0
    done
    if [ $runs -eq 1 ] && [ $n -gt $most ]; then best=$v most=$n; fi
  done
  echo "$best"
}
# Baseline x86-64 as Debian 12's amd64 requires it: SSE2 and no later set
# (qemu then refuses SSE3 and later instructions).
baseline=qemu64,-pni
# What an exit code says of the way a process ended.
ended() {
  case $1 in
    132) echo "died of an illegal instruction (SIGILL)" ;;
    124) echo "did not end within its time" ;;
    *) echo "ended with exit code $1" ;;
  esac
}

[ "$(sed -n 's/^VX_PORTABLE:BOOL=//p' "$build/CMakeCache.txt")" = ON ] ||
  fail "$build is tuned to the processor that built it; a package is made of a build with -DVX_PORTABLE=ON"

echo "package: install tree"
cmake --install "$build" --prefix "$work/prefix" --strip >"$work/install.log"
for f in bin/vexmoor share/applications/$id.desktop share/metainfo/$id.metainfo.xml \
  share/icons/hicolor/{32x32,128x128,256x256}/apps/$id.png \
  share/icons/hicolor/scalable/apps/$id.svg \
  $libs/{libwhisper.so.1,libggml.so.0,libggml-base.so.0,libggml-cpu-x64.so}; do
  [ -s "$work/prefix/$f" ] || fail "the install tree lacks $f"
done
if [ -e "$work/prefix/include" ] || [ -e "$work/prefix/$libs/libwhisper.so" ]; then
  fail "the install tree holds whisper's development files"
fi
desktop-file-validate "$work/prefix/share/applications/$id.desktop"
appstreamcli validate --no-net "$work/prefix/share/metainfo/$id.metainfo.xml"
variants=()
for f in "$work/prefix/$libs"/libggml-cpu-*.so; do
  f=${f##*/libggml-cpu-}
  variants+=("${f%.so}")
done
echo "package: CPU variants: ${variants[*]}"

# Only the CPU variants may hold AVX (VEX- or EVEX-coded) instructions, and
# the x64 one none: the rest runs before any processor check. (Baseline
# x86-64 ends at SSE2; the runs on an emulated baseline processor below
# catch SSE3 to SSE4.2 instructions where they run.)
for f in bin/vexmoor $libs/libwhisper.so.1 $libs/libggml.so.0 $libs/libggml-base.so.0 \
  $libs/libggml-cpu-x64.so; do
  n=$(objdump -d --no-show-raw-insn "$work/prefix/$f" | grep -cE '%[yz]mm|[[:space:]]v[a-z0-9]+[[:space:]].*%xmm' || true)
  [ "$n" -eq 0 ] || fail "$f holds $n AVX instructions; it must run on baseline x86-64"
done

echo "package: a processor that no CPU variant suits (${SECONDS}s)"
cmake --install "$build" --prefix "$work/prefix" --component decode_check --strip >>"$work/install.log"
cp -a "$work/prefix" "$work/lacking"
rm "$work/lacking/$libs"/libggml-cpu-*.so
# Ends with code 101 and the words given, before it looks for a display. It
# looks for its CPU variants in its own library folder only: neither those in
# the current folder nor ggml's GGML_BACKEND_PATH change its mind.
refuses() {
  local words=$1 rc=0
  shift
  (cd "$work/prefix/$libs" && env -u DISPLAY -u WAYLAND_DISPLAY \
    GGML_BACKEND_PATH="$work/prefix/$libs/libggml-cpu-x64.so" timeout 120 "$@" \
    "$work/lacking/bin/vexmoor") >"$work/refusal.log" 2>&1 || rc=$?
  [ $rc -eq 101 ] || fail "vexmoor without a CPU variant for its processor $(ended $rc): $(cat "$work/refusal.log")"
  grep -q "$words" "$work/refusal.log" || fail "vexmoor did not say \"$words\": $(cat "$work/refusal.log")"
  echo "package:   $(cat "$work/refusal.log")"
}
refuses "libraries are missing from $work/lacking/$libs"
cp "$work/prefix/$libs/libggml-cpu-haswell.so" "$work/lacking/$libs/"
refuses "this processor lacks the instructions" qemu-x86_64 -cpu "$baseline"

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

echo "package: decode with the installed libraries (${SECONDS}s)"
# The decode check beside a link to the installed library folder finds its
# libraries and CPU variants from its own location, as /usr/bin/vexmoor does.
mkdir -p "$work/installed/bin" "$work/installed/lib"
cp "$work/prefix/bin/vx-decode-check" "$work/installed/bin/"
ln -s "/usr/$libs" "$work/installed/$libs"
text=" Decoded on every processor"
"$build/bin/vx-modelgen" "$work/model.bin" --text "$text"
best=$(best_variant "${variants[@]}")
# Decodes half a second through `$@` (an emulated processor, or none) and
# expects the model's text from the given variant.
decodes() {
  local label=$1 want=$2 rc=0 out
  shift 2
  out=$(timeout 300 "$@" "$work/installed/bin/vx-decode-check" "$work/model.bin" 500 \
    2>"$work/decode.log") || rc=$?
  [ $rc -eq 0 ] || fail "the decode on $label $(ended $rc): $out $(cat "$work/decode.log")"
  [ "$out" = "$(printf 'kernels: %s\ntext: %s' "$want" "$text")" ] ||
    fail "the decode on $label gave \"$out\", not the $want variant's \"$text\""
  echo "package:   $label: the $want variant decoded \"$text\""
}
decodes "this processor" "$best"
# A Sandy Bridge (AVX without F16C) runs the SSE4.2 variant: the package
# leaves out ggml's slower AVX-only one.
for run in "$baseline x64" "Nehalem sse42" "SandyBridge sse42" "Haswell haswell"; do
  read -r cpu want <<<"$run"
  decodes "an emulated $cpu" "$want" qemu-x86_64 -cpu "$cpu"
done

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
# The variants it did not choose were unloaded once scored.
mapped=$({ grep -o "/usr/$libs/libggml-cpu-[^/]*\.so" "/proc/$app/maps" || true; } | sort -u |
  sed 's/.*libggml-cpu-//; s/\.so$//' | tr '\n' ' ')
[ "$mapped" = "$best " ] || fail "the running program computes with the CPU variant '$mapped', not $best"
echo "package: the running program computes with the $best variant"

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
if [ -e /usr/bin/vexmoor ] || [ -e "/usr/share/applications/$id.desktop" ] || [ -e "/usr/$libs" ]; then
  fail "removing the package left its files"
fi
echo "package: installed, started and removed in ${SECONDS}s"
