#!/bin/bash
# One fleet's work on one node, run by salloc on the controller inside an
# exclusive allocation of that node: ship the bundle with sbcast (no shared
# filesystem needed), run the host runner through srun, whose output comes
# back here, and remove the work folder.
# Arguments: BUNDLE IDENTITY keep|remove LOCK (IDENTITY: the fleet's, drawn at random)
set -u
bundle=$1 identity=$2 keep=$3 lock=$4
node=$SLURM_JOB_NODELIST
tmp=${TMPDIR:-/tmp}
work=$tmp/primebench-fleet-$identity-$node-$SLURM_JOB_ID
step() { srun --ntasks=1 --quiet "$@"; }

# The controller stops this script when the node was silent too long, or when
# it is stopped itself: srun passes the signal on to the runner, which stops
# its program, and the work folder is still removed below, while the allocation
# lasts. Trapped before the folder is made, so that a stop at any step leaves none.
stopped=0 runner=
trap 'stopped=1; [ -n "$runner" ] && kill -TERM "$runner"' TERM
step mkdir -m 700 "$work" || exit 5
status=143
if ((!stopped)); then
    sbcast --force "$bundle" "$work/bundle.tar" && step tar -xf "$work/bundle.tar" -C "$work"
    status=$?
fi
if ((status == 0 && !stopped)); then
    # srun itself in the background (not the step function's subshell), so that it gets the signal.
    # The runner removes what earlier tries of this fleet left, and its own folder when done.
    remove=--remove
    [ "$keep" = keep ] && remove=
    srun --ntasks=1 --quiet --chdir="$work" \
        python3 -S -m primebench_compare.fleet.host --work "$work" --lock "$lock" $remove &
    runner=$!
    wait "$runner"
    status=$?
    # A wait cut short by the signal: the runner is still ending.
    if ((stopped)); then wait "$runner"; fi
fi
((stopped)) && status=143
# A runner that could not remove its folder (it never started, or was killed).
if [ "$keep" != keep ] && ((status != 0 && status != 1 && status != 4)); then
    step rm -rf "$work"
fi
exit "$status"
