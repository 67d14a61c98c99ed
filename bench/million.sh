#!/bin/bash
# The results service at a million sessions on PostgreSQL (docs/pages.md, docs/server.md):
# a cluster of its own kept in a folder, filled once, measured as often as asked.
#
#   bench/million.sh start    make (first time) and start the cluster in $PGHOME
#   bench/million.sh fill     1,000,000 sessions of 2,000 machines; time and store size
#   bench/million.sh measure  start-up, every page and API route, uploads with 1, 4 and
#                             16 clients, the same with 2 workers, resident memory,
#                             pg_dump time; each figure with the load it was taken at
#   bench/million.sh stop     stop the cluster (its data stays)
#
# Run it at nice -n 10 on a shared machine. PGHOME (default /work/pg-i40) keeps the data
# and the port; the service runs as the caller, PostgreSQL as nobody when that is root.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PGHOME=${PGHOME:-/work/pg-i40}
PG_BIN=/usr/lib/postgresql/15/bin
SESSIONS=${SESSIONS:-1000000}
MACHINES=${MACHINES:-2000}
CALLS=${CALLS:-40}

as_pg() {
    if [ "$(id -u)" = 0 ]; then setpriv --reuid=65534 --regid=65534 --clear-groups "$@"
    else "$@"; fi
}
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
url() { echo "postgresql://primebench@127.0.0.1:$(cat "$PGHOME/port")/postgres"; }
load() { echo "load: $(uptime | sed 's/.*load average: //')"; }

start() {
    if [ ! -d "$PGHOME/data" ]; then
        mkdir -p "$PGHOME"
        [ "$(id -u)" = 0 ] && chown 65534:65534 "$PGHOME"
        as_pg "$PG_BIN/initdb" -D "$PGHOME/data" -U primebench -A trust -E UTF8 --locale C \
            >/dev/null
        free_port >"$PGHOME/port"
    fi
    # Sized for a million sessions on a 24 GB machine shared with others (docs/server.md).
    as_pg "$PG_BIN/pg_ctl" -D "$PGHOME/data" -l "$PGHOME/log" -w -t 120 \
        -o "-h 127.0.0.1 -p $(cat "$PGHOME/port") -k $PGHOME -c shared_buffers=2GB \
            -c effective_cache_size=8GB -c maintenance_work_mem=512MB -c work_mem=16MB \
            -c max_wal_size=8GB -c checkpoint_timeout=30min -c max_connections=200" start
    url
}

fill() {
    load
    local began=$SECONDS
    "$ROOT/bench/pages_bench.py" fill "$(url)" --sessions "$SESSIONS" --machines "$MACHINES" \
        --busiest 0.05
    echo "fill: $((SECONDS - began)) s"
    load
    size
}

size() {
    as_pg "$PG_BIN/psql" -h 127.0.0.1 -p "$(cat "$PGHOME/port")" -U primebench -d postgres \
        -At -c "SELECT 'store: ' || pg_size_pretty(pg_database_size('postgres'))" \
        -c "SELECT relname || ': ' || pg_size_pretty(pg_total_relation_size(oid))
            FROM pg_class WHERE relname IN ('sessions', 'builds', 'runs') ORDER BY 1"
}

serve() {  # serve ADDRESS [ARGS...]: the service in the background, its pid in $service
    local address=$1
    shift
    "$ROOT/bench/compare" serve --db "$(url)" --listen "$address" --log "$PGHOME/service.log" \
        "$@" &
    service=$!
    trap 'kill $service 2>/dev/null || true' EXIT  # also when a step fails
    until curl -sf "http://$address/api/health" >/dev/null; do sleep 0.05; done
}

resident() {  # the resident size of the service and its workers
    for pid in $service $(pgrep -P "$service" || true); do
        echo "resident memory of $pid: $(awk '/VmRSS/ {print $2, $3}' "/proc/$pid/status")"
    done
}

measure() {
    load
    echo "== start-up (first answer, first ranking page)"
    "$ROOT/bench/service_bench.py" start "$(url)" --times 3
    load
    local address="127.0.0.1:$(free_port)"
    serve "$address"
    echo "== pages, one process (pid $service)"
    "$ROOT/bench/pages_bench.py" pages "http://$address" --calls "$CALLS" --pid "$service"
    load
    resident
    echo "== uploads"
    PRIMEBENCH_TOKEN=$("$ROOT/bench/compare" serve token add "bench-$RANDOM" --scope upload \
        --db "$(url)" 2>/dev/null)
    export PRIMEBENCH_TOKEN
    for clients in 1 4 16; do
        "$ROOT/bench/service_bench.py" uploads "http://$address" --clients "$clients" \
            --uploads 100 --repeat 3
        load
    done
    resident
    kill "$service"
    wait "$service" || true
    address="127.0.0.1:$(free_port)"
    serve "$address" --workers 2
    echo "== pages, 2 workers"
    "$ROOT/bench/pages_bench.py" pages "http://$address" --calls "$CALLS" --pid "$service"
    load
    "$ROOT/bench/service_bench.py" uploads "http://$address" --clients 16 --uploads 100 \
        --repeat 3
    load
    resident
    kill "$service"
    wait "$service" || true
    echo "== pg_dump"
    local began=$SECONDS
    as_pg "$PG_BIN/pg_dump" -h 127.0.0.1 -p "$(cat "$PGHOME/port")" -U primebench -Fc \
        -d postgres >"$PGHOME/dump.custom"
    echo "pg_dump -Fc: $((SECONDS - began)) s, $(du -h "$PGHOME/dump.custom" | cut -f1)"
    rm -f "$PGHOME/dump.custom"
    load
    size
}

stop() {
    as_pg "$PG_BIN/pg_ctl" -D "$PGHOME/data" -m fast -w stop
}

case "${1:-}" in
    start|fill|measure|stop|size) "$1" ;;
    *) echo "usage: bench/million.sh start|fill|measure|size|stop" >&2; exit 2 ;;
esac
