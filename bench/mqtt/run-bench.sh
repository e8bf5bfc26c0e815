#!/usr/bin/env bash
# Recording throughput and CPU cost against mosquitto_sub, in one run, on one local mosquitto:
#   1. COUNT messages of 200 bytes to one GENERIC client and to `mosquitto_sub -t T -q Q > file`,
#      at QoS 0 and QoS 1;
#   2. the same with 1 KB VRAX frames (a VRAX client decodes and checks every frame);
#   3. 50 GENERIC clients on 50 topics in one process: aggregate throughput and resident memory.
# Throughput runs from the publisher's first message to the last line on disk; CPU is the
# subscriber process's user+system time. Both sides write every message as one line; Quorvane
# also opens and closes its data file for every line.
#   bench/mqtt/run-bench.sh [buildDir] [count]
# CASES="GENERIC generic 200 1,..." picks cases (module type, payload kind, size, QoS);
# SKIP_MULTI=1 leaves out the 50-client run.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT/build/bench}" && pwd)
COUNT=${2:-200000}
QUORVANE=$BUILD/src/quorvane
PUBLISHER=$BUILD/tools/publisher/quorvane-publisher
for bin in "$QUORVANE" "$PUBLISHER"; do
    [ -x "$bin" ] || { echo "missing $bin (build the quorvane and quorvane-publisher targets)"; exit 1; }
done
command -v mosquitto >/dev/null && command -v mosquitto_sub >/dev/null || { echo "needs mosquitto and mosquitto-clients"; exit 1; }

WORK=$(mktemp -d)
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    [ -n "${KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now_ns() { date +%s%N; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
hwm_kb() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
TICK=$(getconf CLK_TCK)

# Sum of the sizes of the files under a directory (or of one file).
bytes_of() { find "$1" -type f -printf '%s\n' 2>/dev/null | awk '{s += $1} END {print s + 0}'; }

# Waits until `bytes_of $1` reaches $2, at most $3 seconds; prints the time it was reached.
wait_bytes() {
    local target=$2 deadline=$(($(date +%s) + $3))
    while [ "$(bytes_of "$1")" -lt "$target" ]; do
        [ "$(date +%s)" -lt "$deadline" ] || { echo "timed out: $(bytes_of "$1") of $target bytes in $1" >&2; return 1; }
        sleep 0.05
    done
    now_ns
}

wait_log() {
    local deadline=$(($(date +%s) + 30))
    until [ -f "$1" ] && [ "$(grep -c "$2" "$1" || true)" -ge "$3" ]; do
        [ "$(date +%s)" -lt "$deadline" ] || { echo "timed out waiting for '$2' in $1" >&2; return 1; }
        sleep 0.05
    done
}

PORT=$(freeport)
cat > "$WORK/mosquitto.conf" <<CONF
listener $PORT 127.0.0.1
allow_anonymous true
persistence false
max_queued_messages 0
log_dest file $WORK/mosquitto.log
log_type error
log_type warning
log_type notice
log_type subscribe
$( [ "$(id -u)" -eq 0 ] && echo "user root" )
CONF
mosquitto -c "$WORK/mosquitto.conf" &
PIDS+=($!)
sleep 0.5

# A configuration with $2 clients of module type $1 on topics bench/<run>/<i> (or bench/<run>).
write_config() {
    local type=$1 n=$2 run=$3 dir=$WORK/$run
    mkdir -p "$dir"
    cat > "$dir/config.toml" <<CONF
[CollectionEngine]
OutputDir = "$dir/data"
SplitSizeMB = 1000
SamplingTimeSeconds = 0
[ServerSettings]
IPAddress = "127.0.0.1"
Port = ""
StaticFolderPath = "$ROOT/web"
publicPath = ""
[Logging]
Output = "$dir/quorvane.log"
SplitSizeInMB = 100
MaxBackupFiles = 1
MaxAgeInDay = 0
VerboseLevel = 0
CONF
    for ((i = 0; i < n; i++)); do
        local topic="bench/$run" ; [ "$n" -gt 1 ] && topic="bench/$run/$i"
        cat >> "$dir/config.toml" <<CONF
[Clients.c$i]
Enable = true
ModuleType = "$type"
DriverType = "MQTT"
BrokerIP = "127.0.0.1"
BrokerPORT = "$PORT"
Topic = "$topic"
ModuleName = "Bench"
ModuleID = "B$i"
FileExtension = "txt"
CONF
    done
}

# Prints "<msg/s> <cpu µs/msg> <rss KiB>" for one run of Quorvane.
run_quorvane() {
    local type=$1 format=$2 size=$3 qos=$4 clients=$5 run=$6
    write_config "$type" "$clients" "$run"
    local dir=$WORK/$run
    (cd "$dir" && exec "$QUORVANE" "$dir") > "$dir/quorvane.out" 2>&1 &
    local pid=$!
    PIDS+=($pid)
    wait_log "$dir/quorvane.log" "has been created and launched correctly" "$clients"
    wait_log "$dir/quorvane.log" "MQTT Driver successfully subscribed" "$clients"
    local cpu0 t0 t1 cpu1 rss
    cpu0=$(cpu_ticks $pid)
    t0=$(now_ns)
    local topics=("--topic" "bench/$run")
    [ "$clients" -gt 1 ] && topics=("--topic" "bench/$run" "--topics" "$clients")
    "$PUBLISHER" --port "$PORT" "${topics[@]}" --count "$COUNT" --size "$size" --qos "$qos" \
        --format "$format" --inflight 100 > "$dir/publisher.out"
    t1=$(wait_bytes "$dir/data" $((COUNT * (size + 1))) 300)
    cpu1=$(cpu_ticks $pid)
    rss=$(rss_kb $pid)
    kill $pid
    wait $pid 2>/dev/null || true
    rm -rf "$dir/data"
    awk -v n="$COUNT" -v dt=$((t1 - t0)) -v cpu=$((cpu1 - cpu0)) -v tick="$TICK" -v rss="$rss" \
        'BEGIN {printf "%.0f %.2f %d\n", n / (dt / 1e9), cpu / tick * 1e6 / n, rss}'
}

# Prints "<msg/s> <cpu µs/msg>" for one run of mosquitto_sub.
run_sub() {
    local format=$1 size=$2 qos=$3 run=$4
    local dir=$WORK/$run
    mkdir -p "$dir"
    local subscribed
    subscribed=$(grep -c "bench/$run" "$WORK/mosquitto.log" || true)
    mosquitto_sub -h 127.0.0.1 -p "$PORT" -t "bench/$run" -q "$qos" > "$dir/out.txt" &
    local pid=$!
    PIDS+=($pid)
    wait_log "$WORK/mosquitto.log" "bench/$run" $((subscribed + 1))
    local cpu0 t0 t1 cpu1
    cpu0=$(cpu_ticks $pid)
    t0=$(now_ns)
    "$PUBLISHER" --port "$PORT" --topic "bench/$run" --count "$COUNT" --size "$size" --qos "$qos" \
        --format "$format" --inflight 100 > "$dir/publisher.out"
    t1=$(wait_bytes "$dir/out.txt" $((COUNT * (size + 1))) 300)
    cpu1=$(cpu_ticks $pid)
    kill $pid
    wait $pid 2>/dev/null || true
    rm -f "$dir/out.txt"
    awk -v n="$COUNT" -v dt=$((t1 - t0)) -v cpu=$((cpu1 - cpu0)) -v tick="$TICK" \
        'BEGIN {printf "%.0f %.2f\n", n / (dt / 1e9), cpu / tick * 1e6 / n}'
}

# Every payload, the VRAX frame included, is exactly the size asked for.
printf "%d messages per run, mosquitto %s, %s CPU(s)\n\n" "$COUNT" "$(mosquitto -h 2>/dev/null | awk 'NR==1 {print $3}')" "$(nproc)"
printf "%-24s %12s %12s %12s %12s %10s %10s\n" "case" "quorvane/s" "sub/s" "quorvane us" "sub us" "rate" "cpu"
printf "%-24s %12s %12s %12s %12s %10s %10s\n" "" "" "" "per msg" "per msg" "ratio" "ratio"
CASES=${CASES:-"GENERIC generic 200 0,GENERIC generic 200 1,VRAX vrax 1024 0,VRAX vrax 1024 1"}
IFS=, read -r -a CASE_LIST <<< "$CASES"
for one in "${CASE_LIST[@]}"; do
    read -r type format size qos <<< "$one"
    run="${format}${size}q${qos}"
    read -r q_rate q_cpu _ < <(run_quorvane "$type" "$format" "$size" "$qos" 1 "q$run")
    read -r s_rate s_cpu < <(run_sub "$format" "$size" "$qos" "s$run")
    awk -v c="$type ${size} B QoS $qos" -v qr="$q_rate" -v sr="$s_rate" -v qc="$q_cpu" -v sc="$s_cpu" \
        'BEGIN {printf "%-24s %12d %12d %12.2f %12.2f %10.2f %10.2f\n", c, qr, sr, qc, sc, qr / sr, (sc > 0 ? qc / sc : 0)}'
done

[ -n "${SKIP_MULTI:-}" ] && exit 0
echo
read -r m_rate m_cpu m_rss < <(run_quorvane GENERIC generic 200 1 50 multi)
printf "50 GENERIC clients on 50 topics, 200 B QoS 1: %d msg/s in all, %.2f us CPU per message, RSS %d KiB\n" \
    "$m_rate" "$m_cpu" "$m_rss"
