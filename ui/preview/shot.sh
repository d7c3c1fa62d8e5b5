#!/usr/bin/env bash
# Screenshots of the built page with the stand-in back end, for looking at it:
#   preview/shot.sh OUT.png [query]     e.g. "route=history" or "scene=listening"
# Scenes: ready (default), listening, nomodel, nomic, downloading.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "$1")
query=${2:-}
[ -f dist/index.html ] || npm run build >/dev/null
site=$(mktemp -d)
profile=$(mktemp -d)
cp -r dist/. "$site/"
cp preview/stub.js "$site/stub.js"
sed -i 's#<head>#<head><script src="/stub.js"></script>#' "$site/index.html"
port=$((20000 + RANDOM % 20000))
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$site" >/dev/null 2>&1 &
server=$!
trap 'kill $server; rm -rf "$site" "$profile"' EXIT
sleep 0.5
chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --user-data-dir="$profile" --hide-scrollbars \
  --window-size=${VX_SIZE:-1180,780} --virtual-time-budget=3000 --screenshot="$out" \
  "http://127.0.0.1:$port/index.html?$query" >/dev/null 2>&1
echo "$out"
