#!/bin/sh
# with_zel.sh ZEL ZELDIR RUNDIR COMMAND [ARG...]
#
# In a private network namespace (its own loopback, so the fixed ports of
# the programs cannot meet another test's), starts ZEL on port 10000 in
# ZELDIR (unless ZEL is "none"), waits at most 30 s for its address line,
# runs COMMAND in RUNDIR with its output in RUNDIR/out and its exit status
# in RUNDIR/status, then stops the broker (its output is ZELDIR/out).
# ZEL_FILE_BLOCKS, when set, limits the files zel writes to that many
# blocks of 512 bytes (a full disk as its store sees it).
# Ends with status 77 when no namespace can be made here.
if [ -z "$WITH_ZEL_INSIDE" ]; then
    unshare -rn true 2>/dev/null || exit 77
    WITH_ZEL_INSIDE=1 exec unshare -rn "$0" "$@"
fi
zel=$1 zeldir=$2 rundir=$3
shift 3
ip link set lo up 2>/dev/null || exit 77
pid=
if [ "$zel" != none ]; then
    # Emptied first: an earlier run's address line must not be taken for
    # this broker's before it has started.
    : >"$zeldir/out"
    (
        cd "$zeldir" || exit 1
        if [ -n "$ZEL_FILE_BLOCKS" ]; then
            trap '' XFSZ
            ulimit -f "$ZEL_FILE_BLOCKS"
        fi
        QUORAL_PORT=10000 exec "$zel" >out 2>&1
    ) &
    pid=$!
    tries=0
    until grep -q "Tune into this address" "$zeldir/out" 2>/dev/null; do
        tries=$((tries + 1))
        if [ $tries -gt 300 ] || ! kill -0 $pid 2>/dev/null; then
            kill $pid 2>/dev/null
            echo "zel did not start" >"$rundir/out"
            echo 125 >"$rundir/status"
            exit 0
        fi
        sleep 0.1
    done
fi
(cd "$rundir" && exec "$@" >out 2>&1)
echo $? >"$rundir/status"
[ -n "$pid" ] && kill $pid 2>/dev/null && wait $pid 2>/dev/null
exit 0
