#!/bin/sh
# Runs a command on a host of its own (a network namespace) with its
# loopback device up and a neighbour that never answers: 192.0.2.2, on a
# veth pair whose far end nobody reads, with a fixed link-layer address, so
# that a connect to it waits for an answer that never comes.  The command
# finds that address in QUORAL_TEST_SILENT_HOST.  Exits 77 (skipped) where
# no namespace can be made.
unshare -rn true 2>/dev/null || exit 77
exec unshare -rn /bin/sh -c '
ip link set lo up &&
    ip link add silent0 type veth peer name silent1 &&
    ip addr add 192.0.2.1/24 dev silent0 &&
    ip link set silent0 up && ip link set silent1 up &&
    ip neigh replace 192.0.2.2 lladdr 02:00:00:00:00:02 nud permanent dev silent0 || exit 77
QUORAL_TEST_SILENT_HOST=192.0.2.2 exec "$@"' sh "$@"
