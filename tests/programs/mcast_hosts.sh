#!/bin/bash
# Hosts for the multicast tests, in network namespaces of the test's own.
#   mcast_hosts.sh loop     one host whose multicast routes go over its
#                           loopback device (which hands a sender's group
#                           datagrams back to it)
#   mcast_hosts.sh bridge   three hosts joined by veth pairs to a bridge,
#                           192.0.2.1 to 192.0.2.3, multicast routed there
# Prints "host N PID" per host (enter it with nsenter -t PID -U -n
# --preserve-credentials), then "hosts ready"; or "skip REASON".  The hosts
# live until standard input ends.  Lines read meanwhile (bridge hosts):
#   move N ADDRESS   host N takes ADDRESS and drops its old one (its
#                    multicast route stays); answers "moved N" or "failed N"
#   route N del|add  takes host N's multicast route away or back; answers
#                    "route N" or "failed N"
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
        inside $pid "ip addr add 192.0.2.$n/24 dev h$n && ip link set h$n up && ip link set lo up &&
            ip route add 224.0.0.0/4 dev h$n" || skip "cannot set up host $n"
        pids[$n]=$pid
        addrs[$n]=192.0.2.$n
        echo "host $n $pid"
    done
fi
echo "hosts ready"
while read -r verb n arg; do
    case "$verb" in
    move)
        # The new address first, kept when the old (primary) one goes.
        inside ${pids[$n]} "sysctl -qw net.ipv4.conf.h$n.promote_secondaries=1 &&
            ip addr add $arg/24 dev h$n && ip addr del ${addrs[$n]}/24 dev h$n" &&
            addrs[$n]=$arg && echo "moved $n" || echo "failed $n"
        ;;
    route)
        inside ${pids[$n]} "ip route $arg 224.0.0.0/4 dev h$n" && echo "route $n" || echo "failed $n"
        ;;
    esac
done
