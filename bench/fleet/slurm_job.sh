#!/bin/bash
# One fleet's work on one node, run by salloc on the controller inside an
# exclusive allocation of that node: ship the bundle with sbcast (no shared
# filesystem needed), run the host runner through srun, whose output comes
# back here, and remove the work folder.
# Arguments: BUNDLE FLEET keep|remove LOCK
set -u
bundle=$1 fleet=$2 keep=$3 lock=$4
node=$SLURM_JOB_NODELIST
work=/tmp/primebench-fleet-$fleet-$node-$SLURM_JOB_ID
step() { srun --ntasks=1 --quiet "$@"; }

# Folders that an earlier, lost try of this fleet left on the node.
step find /tmp -maxdepth 1 -name "primebench-fleet-$fleet-$node-*" -type d -exec rm -rf {} + || exit 5
step mkdir -m 700 "$work" || exit 5
sbcast --force "$bundle" "$work/bundle.tar" || exit 5
step tar -xf "$work/bundle.tar" -C "$work" || exit 5
step --chdir="$work" python3 -S -m primebench_compare.host_runner --work "$work" --lock "$lock"
status=$?
if [ "$keep" != keep ]; then
    step rm -rf "$work"
fi
exit "$status"
