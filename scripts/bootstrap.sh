#!/usr/bin/env bash
# Installs everything Vexmoor needs to build, run and test on Debian 12, and
# skips what is already there. Runs as root, or through sudo for another user.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git ca-certificates clang libclang-rt-14-dev
  clang-format ccache patch
  # test and benchmark frameworks
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  nlohmann-json3-dev libicu-dev libbrotli-dev libpulse-dev libsndfile1-dev
  libcurl4-openssl-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  # front end build
  nodejs npm
  # running and testing against the real platform
  pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber dbus dbus-daemon xvfb xauth libxtst-dev espeak-ng sox libsox-fmt-all webkit2gtk-driver openssl
  openbox gdb
  imagemagick
  # installing and packaging: validators, dpkg-shlibdeps, the tools that
  # find the installed program's window, and qemu-x86_64 to run the packaged
  # decode on older processors than this one
  desktop-file-utils appstream dpkg-dev x11-utils xdotool qemu-user
)

missing=()
for p in "${PACKAGES[@]}"; do
  # nodejs/npm may come from elsewhere than Debian; a working node is enough.
  if [ "$p" = nodejs ] && command -v node >/dev/null 2>&1; then continue; fi
  if [ "$p" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

npm_install() {
  local dir=$1
  [ -f "$dir/package-lock.json" ] || return 0
  # Reinstall only when the lock file changed since the last install.
  local stamp="$dir/node_modules/.vexmoor-lock"
  if [ -f "$stamp" ] && cmp -s "$dir/package-lock.json" "$stamp"; then return 0; fi
  (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  cp "$dir/package-lock.json" "$stamp"
}

npm_install deps
npm_install ui
