#!/usr/bin/env bash
# Compares the web interface with nginx on this machine, in one run:
#   1. download of a 200 MB file over 4 connections, against nginx (sendfile on) serving the same
#      file;
#   2. the status page (templates parsed at every request) at 64 connections;
#   3. resident memory with 200 idle keep-alive connections open.
# Needs nginx and wrk (install-bench-deps.sh) and a build with -DQUORVANE_BENCH=ON:
#   bench/http/run-bench.sh [buildDir] [seconds]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build/bench}
SECONDS_PER_RUN=${2:-15}
SERVER_BIN=$BUILD/bench/http/bench_http_server
[ -x "$SERVER_BIN" ] || { echo "missing $SERVER_BIN (build with -DQUORVANE_BENCH=ON)"; exit 1; }
command -v wrk >/dev/null && command -v nginx >/dev/null || { echo "run install-bench-deps.sh"; exit 1; }

WORK=$(mktemp -d)
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    [ -f "$WORK/nginx.pid" ] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

mkdir -p "$WORK/data"
head -c 200M /dev/urandom > "$WORK/data/big.bin"

NGINX_PORT=$(freeport)
cat > "$WORK/nginx.conf" <<CONF
$( [ "$(id -u)" -eq 0 ] && echo "user root;" )
worker_processes auto;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 1024; }
http {
    sendfile on;
    tcp_nopush on;
    access_log $WORK/nginx-access.log;
    client_body_temp_path $WORK/ngx-body;
    proxy_temp_path $WORK/ngx-proxy;
    fastcgi_temp_path $WORK/ngx-fastcgi;
    uwsgi_temp_path $WORK/ngx-uwsgi;
    scgi_temp_path $WORK/ngx-scgi;
    server {
        listen 127.0.0.1:$NGINX_PORT;
        root $WORK/data;
    }
}
CONF
nginx -c "$WORK/nginx.conf"

QPORT=$(freeport)
# Info level: every request writes its access-log record, as in production.
"$SERVER_BIN" "$ROOT/web" "$WORK/data" "$WORK/quorvane.log" "$QPORT" 0 > "$WORK/port" &
QPID=$!
PIDS+=("$QPID")
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$QPORT/status" && break; sleep 0.1; done

DL="http://127.0.0.1:$QPORT/api/v1/Download?File=/Home/Data/big.bin&DirID=data"
NG="http://127.0.0.1:$NGINX_PORT/big.bin"
curl -sf -o /dev/null "$DL" && curl -sf -o /dev/null "$NG"

transfer() { wrk -t2 -c4 -d"${SECONDS_PER_RUN}s" "$1" | awk '/Transfer\/sec/ {print $2}'; }
to_mb() { python3 -c "import sys; v=sys.argv[1]; u={'KB':1/1024,'MB':1,'GB':1024}[v[-2:]]; print(round(float(v[:-2])*u,1))" "$1"; }

echo "== download, 200 MB file, 4 connections, ${SECONDS_PER_RUN}s each"
NG_T=$(to_mb "$(transfer "$NG")")
Q_T=$(to_mb "$(transfer "$DL")")
echo "nginx (sendfile on): $NG_T MB/s"
echo "quorvane:            $Q_T MB/s"
python3 -c "print('ratio quorvane/nginx: %.2f' % ($Q_T/$NG_T))"

echo "== status page, 64 connections, ${SECONDS_PER_RUN}s"
wrk -t2 -c64 -d"${SECONDS_PER_RUN}s" "http://127.0.0.1:$QPORT/status" | grep -E "Requests/sec|Latency|Non-2xx"

echo "== resident memory, 200 idle keep-alive connections"
BEFORE=$(rss_kb "$QPID")
python3 - "$QPORT" "$QPID" <<'PY'
import socket, sys, time
port, pid = int(sys.argv[1]), sys.argv[2]
conns = []
for _ in range(200):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /static/css/app.css HTTP/1.1\r\nHost: b\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(65536)
    conns.append(s)
time.sleep(1)
rss = [l for l in open(f"/proc/{pid}/status") if l.startswith(("VmRSS", "Threads"))]
print("with 200 idle connections:", " ".join(x.strip() for x in rss))
for s in conns:
    s.close()
PY
echo "before: VmRSS $BEFORE kB"
