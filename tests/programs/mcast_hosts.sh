#!/bin/bash
# Hosts for the multicast tests, in network namespaces of the test's own.
#   mcast_hosts.sh loop     one host whose multicast routes go over its
#                           loopback device (which hands a sender's group
#                           datagrams back to it)
#   mcast_hosts.sh bridge   three hosts joined by veth pairs to a bridge,
#                           10.77.0.1 to 10.77.0.3, multicast routed there
# Prints "host N PID" per host (enter it with nsenter -t PID -U -n
# --preserve-credentials), then "hosts ready"; or "skip REASON".  The hosts
# live until standard input ends.
if [ -z "${MCAST_HOSTS_INNER:-}" ]; then
    MCAST_HOSTS_INNER=1 exec unshare -rn /bin/bash "$0" "$@"
fi
set -u
mode=$1
limit=30
skip() { echo "skip $*"; exit 0; }
trap 'kill $(jobs -p) 2>/dev/null' EXIT

# host NAME: a process in a network namespace of its own; its PID in $pid.
host() {
    local fifo
    fifo=$(mktemp -u) && mkfifo "$fifo" || skip "no fifo"
    unshare -n /bin/sh -c 'echo up; exec sleep 3600' >"$fifo" &
    pid=$!
    local up
    read -t $limit up <"$fifo" || skip "no namespace for $1"
    rm -f "$fifo"
}
inside() { nsenter -t "$1" -n /bin/sh -c "$2"; }

if [ "$mode" = loop ]; then
    host 1
    inside $pid 'ip link set lo up && ip route add 224.0.0.0/4 dev lo' || skip "no multicast route over loopback"
    echo "host 1 $pid"
else
    ip link add br0 type bridge mcast_snooping 0 && ip link set br0 up || skip "no bridge"
    for n in 1 2 3; do
        host $n
        ip link add b$n type veth peer name h$n || skip "no veth pair"
        ip link set h$n netns $pid && ip link set b$n master br0 && ip link set b$n up || skip "cannot join host $n"
        inside $pid "ip addr add 10.77.0.$n/24 dev h$n && ip link set h$n up && ip link set lo up &&
            ip route add 224.0.0.0/4 dev h$n" || skip "cannot set up host $n"
        echo "host $n $pid"
    done
fi
echo "hosts ready"
cat >/dev/null
