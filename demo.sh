#!/usr/bin/env bash
# Builds QUORAL, starts a zel broker on a free loopback port and runs the
# sample client zelprobe against it.  Until zelprobe is built, a second
# broker (the test driver) opens a channel to zel and closes it instead.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
cd "$top"
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
bin=$top/build/programs
if [ ! -x "$bin/zel" ]; then
  echo "The broker program zel is not built yet."
  exit 0
fi

work=$(mktemp -d)
zel_pid=""
cleanup() {
  [ -n "$zel_pid" ] && kill "$zel_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/zel" "$work/client"

(cd "$work/zel" && QUORAL_PORT=0 exec "$bin/zel") >"$work/zel.log" 2>&1 &
zel_pid=$!
port=""
for _ in $(seq 1 600); do   # at most 60 s
  port=$(sed -n 's/.*Listening on Hailing Channel: x-plait:\/\/.*:\([0-9][0-9]*\)\/.*/\1/p' "$work/zel.log")
  [ -n "$port" ] && break
  kill -0 "$zel_pid" 2>/dev/null || break
  sleep 0.1
done
echo "---- zel"
cat "$work/zel.log"
[ -n "$port" ] || { echo "zel did not start"; exit 1; }

if [ -x "$bin/zelprobe" ]; then
  echo "---- zelprobe 127.0.0.1 (remote port $port)"
  (cd "$work/client" && QUORAL_PORT=0 TESMO_REMOTE_PORT="$port" timeout 300 "$bin/zelprobe" 127.0.0.1)
elif [ -x "$bin/zeldriver" ]; then
  echo "---- zelprobe is not built yet; a second broker opens a channel to zel and closes it"
  printf 'open ch 127.0.0.1 %s\nclose ch\nquit\n' "$port" |
    (cd "$work/client" && QUORAL_DEBUG=4 timeout 120 "$bin/zeldriver" 0 db)
fi
