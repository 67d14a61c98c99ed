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
# it is stopped itself. srun would turn a SIGTERM into a SIGKILL of the runner,
# which then leaves its program behind; scancel gives SIGTERM to every process of
# the job's running step instead, and the runner stops its program and removes
# its folder. Trapped before the folder is made, so that a stop at any step leaves none.
stopped=0 runner=
stop_runner() { scancel --quiet --signal=TERM "$SLURM_JOB_ID" 2>/dev/null; }
trap 'stopped=1; [ -n "$runner" ] && stop_runner' TERM
step mkdir -m 700 "$work" || exit 5
status=143
if ((!stopped)); then
    sbcast --force "$bundle" "$work/bundle.tar" && step tar -xf "$work/bundle.tar" -C "$work"
    status=$?
fi
if ((status == 0 && !stopped)); then
    # srun in the background, so that the trap runs while this script waits for it.
    # The runner removes what earlier tries of this fleet left, and its own folder when done.
    remove=--remove
    [ "$keep" = keep ] && remove=
    srun --ntasks=1 --quiet --chdir="$work" \
        python3 -S -m primebench_compare.fleet.host --work "$work" --lock "$lock" $remove &
    runner=$!
    ((stopped)) || wait "$runner"
    status=$?
    # A wait cut short by the signal: the runner is still ending, or its step was not
    # yet started when the signal came; the runner takes the first SIGTERM only.
    while ((stopped)) && kill -0 "$runner" 2>/dev/null; do
        stop_runner
        sleep 0.5
    done
    if ((stopped)); then wait "$runner"; fi
fi
((stopped)) && status=143
# A runner that could not remove its folder (it never started, or was killed).
if [ "$keep" != keep ] && ((status != 0 && status != 1 && status != 4)); then
    step rm -rf "$work"
fi
exit "$status"
