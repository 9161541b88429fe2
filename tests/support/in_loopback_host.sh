#!/bin/sh
# Runs a command on a host of its own (a network namespace) whose multicast
# routes go over the loopback device; exits 77 (skipped) where no namespace
# can be made.
unshare -rn true 2>/dev/null || exit 77
exec unshare -rn /bin/sh -c 'ip link set lo up && ip route add 224.0.0.0/4 dev lo || exit 77; exec "$@"' sh "$@"
