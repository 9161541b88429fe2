#!/bin/bash
# Two hosts for the multicast test: this network namespace (made by the
# caller's "unshare -rn") and a second one, joined by a veth pair with
# addresses 192.0.2.1 (here) and 192.0.2.2 (there) and a multicast route on
# each side.  Runs plait_udp_peer members and senders on both; after the
# runtime's senders, a plain socket with loop-back on sends the int 99 from
# this host.  Prints
#   remote count N    ints the member on the other host received
#   raw from ADDR     the source address of the first datagram there
#   looped got V      the first int a member on the sending host received
#   local count N     ints that member received
#   sender count N    ints the sender's own group endpoints received
#   other count N     ints a member of another group on the same port on
#                     the other host received
# then "finished"; or "skip REASON" when the hosts cannot be made.
# Every wait is bounded (read -t).
#
#   udp_multicast.sh PEER WORKDIR
if [ -z "${UDP_MULTICAST_INNER:-}" ]; then
    UDP_MULTICAST_INNER=1 exec unshare -rn /bin/bash "$0" "$@"
fi
set -u
peer=$1
work=$2
group=239.255.42.7
port=47007
limit=30

skip() { echo "skip $*"; echo finished; exit 0; }

# The second host: a process in a network namespace of its own, which says
# "up" once the namespace exists.
mkfifo "$work/other.out" || skip "no fifo"
unshare -n /bin/sh -c 'echo up; exec sleep 600' >"$work/other.out" &
other=$!
exec 9<"$work/other.out"
read -t $limit -u 9 up || skip "no second namespace"
trap 'kill $(jobs -p) 2>/dev/null' EXIT

ip link add v0 type veth peer name v1 || skip "no veth pair"
ip link set v1 netns $other || skip "cannot move the veth end"
ip addr add 192.0.2.1/24 dev v0 && ip link set v0 up && ip link set lo up &&
    ip route add 224.0.0.0/4 dev v0 || skip "cannot set up this host"
nsenter -t $other -n /bin/sh -c 'ip addr add 192.0.2.2/24 dev v1 && ip link set v1 up &&
    ip link set lo up && ip route add 224.0.0.0/4 dev v1' || skip "cannot set up the other host"

# start NAME [nsenter...] -- ARGS: runs the peer with fifos for input and output.
start() {
    local name=$1
    shift
    mkfifo "$work/$name.in" "$work/$name.out"
    # Without the other peers' fifo ends, so each sees its own input end.
    (exec 3>&- 4<&- 5>&- 6<&- 7>&- 8<&- 9<&- 10>&- 11<&- 12>&- 13<&- && exec "$@") \
        <"$work/$name.in" >"$work/$name.out" 2>&1 &
}
# await FD PREFIX: the first line from FD that starts with PREFIX.
await() {
    local line
    while read -t $limit -u "$1" line; do
        case "$line" in "$2"*) echo "$line"; return 0 ;; esac
    done
    echo "timeout $2"
    return 1
}

start remote nsenter -t $other -n "$peer" member $group $port
exec 3>"$work/remote.in" 4<"$work/remote.out"
start raw nsenter -t $other -n "$peer" raw $group $port
exec 5>"$work/raw.in" 6<"$work/raw.out"
start local "$peer" member $group $port
exec 7>"$work/local.in" 8<"$work/local.out"
start sender "$peer" sender $group $port 3 0 256
exec 10>"$work/sender.in" 11<"$work/sender.out"
start othergroup nsenter -t $other -n "$peer" member 239.255.42.8 $port
exec 12>"$work/othergroup.in" 13<"$work/othergroup.out"

for fd in 4 6 8 11 13; do
    await $fd ready >/dev/null || { echo "not ready"; exit 1; }
done
echo go >&10
await 11 sent >/dev/null || exit 1
await 4 "got 6" >/dev/null
"$peer" looped $group $port 99 >/dev/null
await 4 "got 99" >/dev/null
echo "looped $(await 8 got)"
echo "raw $(await 6 from)"
exec 3>&- 7>&- 10>&- 5>&- 12>&-
echo "remote $(await 4 count)"
echo "local $(await 8 count)"
echo "sender $(await 11 count)"
echo "other $(await 13 count)"
echo finished
