#!/usr/bin/env bash
# Builds QUORAL, starts a zel broker on a free loopback port and runs the
# sample client zelprobe against it.
set -euo pipefail
cd "$(dirname "$0")"
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
if [ ! -x build/programs/zel ] || [ ! -x build/programs/zelprobe ]; then
  echo "The broker programs zel and zelprobe are not built yet."
  exit 0
fi
work=$(mktemp -d)
trap 'kill "$zel_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/zel" "$work/probe"
(cd "$work/zel" && QUORAL_PORT=0 exec "$OLDPWD/build/programs/zel") >"$work/zel.log" 2>&1 &
zel_pid=$!
port=""
for _ in $(seq 1 600); do
  port=$(sed -n 's/.*Listening on Hailing Channel: x-plait:\/\/[^:]*:\([0-9]*\)\/.*/\1/p' "$work/zel.log")
  [ -n "$port" ] && break
  sleep 0.1
done
cat "$work/zel.log"
[ -n "$port" ] || { echo "zel did not start"; exit 1; }
(cd "$work/probe" && QUORAL_PORT=0 TESMO_REMOTE_PORT="$port" timeout 300 "$OLDPWD/build/programs/zelprobe" 127.0.0.1)
