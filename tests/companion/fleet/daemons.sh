#!/bin/bash
# The fleet tests' real daemons, all under one folder of the build tree, on
# loopback addresses and ports the caller picks (free_loopback.py), so that
# two test runs on one machine never meet:
#   daemons.sh ssh-start DIR ADDRESS_A ADDRESS_B PORT   two sshd, key login only;
#                               DIR/inventory.ini names them a and b
#   daemons.sh ssh-host DIR a|b start|stop   one of them alone
#   daemons.sh slurm-start DIR SLURMCTLD_PORT SLURMD_PORT N1_PORT N2_PORT
#                               munged, slurmctld and slurmd n1 and n2 from DIR/slurm/slurm.conf
#   daemons.sh slurmd DIR n1|n2 start|stop|kill   one slurmd alone (kill: with its job steps)
#   daemons.sh stop-ssh|stop-slurm DIR   stop them (the cleanup fixtures), then fail
#                               when a daemon, runner or work folder is left
# The fleets' work folders go to DIR/tmp (primebench_tmp in the inventory;
# TMPDIR for Slurm). Nothing is written outside DIR but /run/sshd (sshd's
# empty privilege separation folder).
set -euo pipefail
command=$1
dir=$(realpath -m "$2")

wait_for() {  # wait_for SECONDS COMMAND...: until COMMAND succeeds
    local tries=$(($1 * 10)); shift
    until "$@" >/dev/null 2>&1; do
        tries=$((tries - 1))
        if ((tries <= 0)); then echo "timed out waiting for: $*" >&2; return 1; fi
        sleep 0.1
    done
}

stop_pidfile() {  # stop the process of a pid file, and wait until it is gone
    local file=$1 pid
    [[ -f $file ]] || return 0
    pid=$(cat "$file")
    if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
        # Its children first: sshd's open sessions, which outlive the listener.
        pkill -P "$pid" 2>/dev/null || true
        kill "$pid" 2>/dev/null || true
        wait_for 10 bash -c "! kill -0 $pid" || kill -9 "$pid" 2>/dev/null || true
    fi
    rm -f "$file"
}

ssh_host() {
    local name=$1 action=$2 folder=$dir/ssh/$1
    case $action in
    start)
        mkdir -p /run/sshd
        /usr/sbin/sshd -f "$folder/sshd_config" -E "$folder/sshd.log"
        read -r address port < "$folder/address"
        wait_for 10 bash -c "exec 3<>/dev/tcp/$address/$port" ;;
    stop) stop_pidfile "$folder/sshd.pid" ;;
    esac
}

ssh_start() {
    local -A address=([a]=$1 [b]=$2)
    local ssh_port=$3
    rm -rf "$dir/ssh"
    mkdir -p "$dir/ssh" "$dir/tmp"
    chmod 700 "$dir/ssh" "$dir/tmp"
    ssh-keygen -q -t ed25519 -N '' -C fleet-test-client -f "$dir/ssh/client_key"
    : > "$dir/ssh/known_hosts"
    {
        echo "[hosts]"
        for name in a b; do
            echo "$name ansible_host=${address[$name]} ansible_port=$ssh_port" \
                 "primebench_lock=$dir/ssh/$name/fleet.lock"
        done
        echo "[hosts:vars]"
        echo "primebench_tmp=$dir/tmp"
        echo "ansible_user=$(id -un)"
        echo "ansible_ssh_private_key_file=$dir/ssh/client_key"
        echo "ansible_ssh_common_args='-o UserKnownHostsFile=$dir/ssh/known_hosts" \
             "-o StrictHostKeyChecking=yes -o ConnectTimeout=5 -o ServerAliveInterval=5'"
        echo "ansible_python_interpreter=/usr/bin/python3"
    } > "$dir/inventory.ini"
    for name in a b; do
        local folder=$dir/ssh/$name
        mkdir -p "$folder"
        echo "${address[$name]} $ssh_port" > "$folder/address"
        ssh-keygen -q -t ed25519 -N '' -C "fleet-test-$name" -f "$folder/host_key"
        echo "[${address[$name]}]:$ssh_port $(cut -d' ' -f1,2 "$folder/host_key.pub")" \
            >> "$dir/ssh/known_hosts"
        cat > "$folder/sshd_config" <<CONFIG
ListenAddress ${address[$name]}:$ssh_port
HostKey $folder/host_key
PidFile $folder/sshd.pid
AuthorizedKeysFile $dir/ssh/client_key.pub
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
AllowUsers $(id -un)
MaxStartups 100
MaxSessions 100
Subsystem sftp internal-sftp
CONFIG
        ssh_host "$name" start
    done
}

slurmd_node() {
    local node=$1 action=$2
    case $action in
    start)
        mkdir -p "$dir/slurm/spool-$node"
        /usr/sbin/slurmd -f "$dir/slurm/slurm.conf" -N "$node"
        wait_for 30 bash -c "SLURM_CONF=$dir/slurm/slurm.conf sinfo -h -n $node -o %t | grep -qx idle" ;;
    stop) stop_pidfile "$dir/slurm/slurmd-$node.pid" ;;
    kill)  # as when the node dies: its slurmd, and the job steps it started, at once
        local job pid
        [[ -f $dir/slurm/slurmd-$node.pid ]] && kill -9 "$(cat "$dir/slurm/slurmd-$node.pid")"
        rm -f "$dir/slurm/slurmd-$node.pid"
        for pid in $(node_steps "$node"); do kill_tree "$pid"; done ;;
    esac
}

node_steps() {  # the job steps this cluster's node started: each listens in the node's spool
    local spool=$dir/slurm/spool-$1 pid fd link _ inode path
    local -A ours=()
    while read -r _ _ _ _ _ _ inode path; do
        if [[ $path == "$spool"/* ]]; then ours["socket:[$inode]"]=1; fi
    done < /proc/net/unix
    for pid in $(pgrep -x slurmstepd || true); do
        for fd in /proc/"$pid"/fd/*; do
            link=$(readlink "$fd" 2>/dev/null) || continue
            if [[ -n ${ours[$link]-} ]]; then echo "$pid"; break; fi
        done
    done
}

kill_tree() {  # a process and all its descendants, by their ids
    local child
    for child in $(pgrep -P "$1" || true); do kill_tree "$child"; done
    kill -9 "$1" 2>/dev/null || true
}

slurm_start() {
    local folder=$dir/slurm ctld_port=$1 slurmd_port=$2 n1_port=$3 n2_port=$4
    rm -rf "$folder"
    mkdir -p "$folder/state" "$dir/tmp"
    chmod 700 "$folder" "$dir/tmp"
    dd if=/dev/urandom of="$folder/munge.key" bs=1024 count=1 status=none
    chmod 600 "$folder/munge.key"
    /usr/sbin/munged --force --key-file="$folder/munge.key" --pid-file="$folder/munged.pid" \
        --log-file="$folder/munged.log" --seed-file="$folder/munged.seed" \
        --socket="$folder/munge.socket"
    wait_for 10 bash -c "munge -n -S $folder/munge.socket | unmunge -S $folder/munge.socket"
    local host cpus user
    host=$(hostname -s)
    cpus=$(nproc)
    user=$(id -un)
    cat > "$folder/slurm.conf" <<CONFIG
ClusterName=fleettest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=$user
SlurmdUser=$user
AuthType=auth/munge
AuthInfo=socket=$folder/munge.socket
CredType=cred/munge
StateSaveLocation=$folder/state
SlurmdSpoolDir=$folder/spool-%n
SlurmctldPidFile=$folder/slurmctld.pid
SlurmdPidFile=$folder/slurmd-%n.pid
SlurmctldLogFile=$folder/slurmctld.log
SlurmdLogFile=$folder/slurmd-%n.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SwitchType=switch/none
MpiDefault=none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/builtin
ReturnToService=2
SlurmdTimeout=10
SlurmctldTimeout=10
MessageTimeout=5
InactiveLimit=0
KillWait=2
MinJobAge=5
SlurmdParameters=config_overrides
NodeName=n1 NodeHostname=$host NodeAddr=127.0.0.1 Port=$n1_port CPUs=$cpus State=UNKNOWN
NodeName=n2 NodeHostname=$host NodeAddr=127.0.0.1 Port=$n2_port CPUs=$cpus State=UNKNOWN
PartitionName=fleet Nodes=n1,n2 Default=YES MaxTime=INFINITE State=UP OverSubscribe=EXCLUSIVE
CONFIG
    /usr/sbin/slurmctld -f "$folder/slurm.conf"
    wait_for 30 env SLURM_CONF="$folder/slurm.conf" scontrol ping
    slurmd_node n1 start
    slurmd_node n2 start
}

stop_ssh() {
    for name in a b; do ssh_host "$name" stop; done
}

stop_slurm() {
    if [[ -d $dir/slurm ]]; then
        for node in n1 n2; do slurmd_node "$node" stop; done
        stop_pidfile "$dir/slurm/slurmctld.pid"
        stop_pidfile "$dir/slurm/munged.pid"
    fi
}

left_behind() {  # left_behind ssh|slurm: fails, naming them, when daemons, runners or work folders are left
    local left
    # Processes started in a fleet's work folder (runners and their programs); not
    # the runner's own test, which runs alongside in a folder of its own.
    left=$(pgrep -a -f "$dir/$1/|$dir/tmp/primebench-fleet-" || true)
    left+=$(find "$dir/tmp" -maxdepth 1 -name 'primebench-fleet-*' -type d 2>/dev/null || true)
    if [[ -n $left ]]; then
        echo "left behind:" >&2
        echo "$left" >&2
        return 1
    fi
}

case $command in
ssh-start) ssh_start "$3" "$4" "$5" ;;
ssh-host) ssh_host "$3" "$4" ;;
slurm-start) slurm_start "$3" "$4" "$5" "$6" ;;
slurmd) slurmd_node "$3" "$4" ;;
stop-ssh) stop_ssh; left_behind ssh ;;
stop-slurm) stop_slurm; left_behind slurm ;;
*) echo "unknown command $command" >&2; exit 2 ;;
esac
