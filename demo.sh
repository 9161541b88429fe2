#!/usr/bin/env bash
# The main job: builds QUORAL, starts a zel broker on port 10000, runs the
# sample client zelprobe against it and delivers a model file into it with
# molvend, each program in a working directory of its own; shows what each
# printed and the key stores' files, and leaves nothing running.
#
# zelprobe reaches port 10000 and molvend listens on 9761, so the job runs in
# a private network namespace with its own loopback (unshare -rn) where the
# system allows one; otherwise on this host's loopback, stopping with a
# message when port 10000 or 9761 is taken.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
self="$top/$(basename "$0")"

if [ -z "${QUORAL_DEMO_INSIDE:-}" ]; then
  # The build shows a line per step, with its share done; the rest of its
  # output (commands, warnings) only when it fails.
  log=$(mktemp)
  echo "Building into $top/build (the first time a few minutes on four cores; later, only what changed):"
  if ! { cmake -S "$top" -B "$top/build" && cmake --build "$top/build" -j "$(nproc)"; } 2>&1 |
      tee "$log" | sed -u -n -e '/^\[ *[0-9]*%\] Building /p' -e '/^\[ *[0-9]*%\] Linking /p'; then
    cat "$log"
    rm -f "$log"
    echo "The build failed."
    exit 1
  fi
  rm -f "$log"
  if unshare -rn true 2>/dev/null; then
    echo "(running in a private network namespace)"
    QUORAL_DEMO_INSIDE=ns exec unshare -rn bash "$self" "$@"
  fi
  QUORAL_DEMO_INSIDE=host exec bash "$self" "$@"
fi
if [ "$QUORAL_DEMO_INSIDE" = ns ]; then
  ip link set lo up
else
  for port in 10000 9761; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "Port $port is taken on this host: stop what listens there and run again."
      exit 1
    fi
  done
fi

bin=$top/build/programs
work=$(mktemp -d)
zel_pid=""
cleanup() {
  if [ -n "$zel_pid" ]; then
    kill "$zel_pid" 2>/dev/null || true
    wait "$zel_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/zel" "$work/zelprobe" "$work/molvend"
: >"$work/zel.log"

(cd "$work/zel" && QUORAL_PORT=10000 exec "$bin/zel") >"$work/zel.log" 2>&1 &
zel_pid=$!
for _ in $(seq 1 600); do # at most 60 s
  grep -q "Tune into this address" "$work/zel.log" && break
  kill -0 "$zel_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q "Tune into this address" "$work/zel.log" || {
  cat "$work/zel.log"
  echo "zel did not start"
  exit 1
}

echo "==== zelprobe localhost"
status=0
(cd "$work/zelprobe" && QUORAL_PORT=0 timeout 300 "$bin/zelprobe" localhost) || status=$?
echo "(zelprobe ended with status $status)"

echo "==== molvend tesmo localhost cube.obj 7"
printf 'v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n' >"$work/molvend/cube.obj"
mstatus=0
(cd "$work/molvend" && timeout 300 "$bin/molvend" tesmo localhost cube.obj 7) || mstatus=$?
echo "(molvend ended with status $mstatus)"

echo "==== zel"
cat "$work/zel.log"
echo "==== files of zel's key store"
(cd "$work/zel/QUORAL_DEFAULT_DB" && find . -type f ! -path './tmp/*' | sort | while read -r f; do
  printf '%s (%s bytes)\n' "$f" "$(wc -c <"$f")"
done)
echo "==== files of zelprobe's key store"
(cd "$work/zelprobe/QUORAL_DEFAULT_DB" && find . -type f ! -path './tmp/*' | sort)
[ "$status" -eq 0 ] && [ "$mstatus" -eq 0 ]
