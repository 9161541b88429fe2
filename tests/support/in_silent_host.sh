#!/bin/sh
# Runs a command on a host of its own (a network namespace) with its
# loopback device up and a neighbour that never answers: 192.0.2.2, on a
# veth pair whose far end nobody reads, with a fixed link-layer address, so
# that a connect to it waits for an answer that never comes.  The command
# finds that address in QUORAL_TEST_SILENT_HOST.
#
# With --silent-resolver first, that neighbour is also the host's only name
# server (an /etc/resolv.conf of its own, in a mount namespace of its own,
# with the usual 5 s and 2 attempts), so every look-up of a name the hosts
# file does not know waits for an answer that never comes; the command then
# finds QUORAL_TEST_SILENT_RESOLVER=1.  Its hosts file (also its own) adds
# the names live-0.test to live-99.test for 127.0.0.1: names of live peers
# that are looked up anew each time (each name once), answered at once.
#
# Exits 77 (skipped) where no such namespace can be made.
resolver=
flags=-rn
if [ "$1" = --silent-resolver ]; then
    resolver=1
    flags=-rnm
    shift
fi
unshare $flags true 2>/dev/null || exit 77
QUORAL_TEST_WANT_RESOLVER=$resolver exec unshare $flags /bin/sh -c '
ip link set lo up &&
    ip link add silent0 type veth peer name silent1 &&
    ip addr add 192.0.2.1/24 dev silent0 &&
    ip link set silent0 up && ip link set silent1 up &&
    ip neigh replace 192.0.2.2 lladdr 02:00:00:00:00:02 nud permanent dev silent0 || exit 77
if [ -n "$QUORAL_TEST_WANT_RESOLVER" ]; then
    conf=$(mktemp) &&
        printf "nameserver 192.0.2.2\noptions timeout:5 attempts:2\n" > "$conf" &&
        mount --bind "$conf" /etc/resolv.conf || exit 77
    rm -f "$conf"
    hosts=$(mktemp) && cat /etc/hosts > "$hosts" &&
        seq 0 99 | sed "s/.*/127.0.0.1 live-&.test/" >> "$hosts" &&
        mount --bind "$hosts" /etc/hosts || exit 77
    rm -f "$hosts"
    export QUORAL_TEST_SILENT_RESOLVER=1
fi
unset QUORAL_TEST_WANT_RESOLVER
QUORAL_TEST_SILENT_HOST=192.0.2.2 exec "$@"' sh "$@"
