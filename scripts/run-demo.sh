#!/usr/bin/env bash
# One command to see Quorvane record: installs what is missing, builds, starts a local
# mosquitto unless the configuration's broker already answers or is elsewhere, starts the
# service with the sample configuration and a demo publisher, and prints the web address.
# Ctrl-C stops everything this script started. Data and logs go to ./demo-run/.
#
# Environment: QUORVANE_CONFIG_DIR (default ./config); QUORVANE_SKIP_BUILD=1 to use an
# existing build, found in QUORVANE_BUILD_DIR (default ./build/release).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"

config_dir="$(realpath "${QUORVANE_CONFIG_DIR:-$repo/config}")"
config="$config_dir/config.toml"
build="$(realpath -m "${QUORVANE_BUILD_DIR:-$repo/build/release}")"
run_dir="$repo/demo-run"

say() { printf '\033[1m==> %s\033[0m\n' "$*"; }
die() { printf 'run-demo: %s\n' "$*" >&2; exit 1; }

[ -f "$config" ] || die "no configuration at $config"

if [ "${QUORVANE_SKIP_BUILD:-0}" != 1 ]; then
  say "Installing missing packages"
  ./scripts/install-deps.sh
  say "Building (release)"
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)"
fi
service_bin="$build/src/quorvane"
publisher_bin="$build/tools/publisher/quorvane-publisher"
[ -x "$service_bin" ] || die "no service binary at $service_bin"

# Value of KEY in TABLE of the TOML file (first match; keys and tables without regard to case).
toml_get() {
  awk -v want_table="$(tr '[:upper:]' '[:lower:]' <<<"$1")" -v want_key="$(tr '[:upper:]' '[:lower:]' <<<"$2")" '
    /^[[:space:]]*\[/ { t = $0; gsub(/^[[:space:]]*\[|\][[:space:]]*$/, "", t); table = tolower(t); next }
    table == want_table {
      line = $0; sub(/#.*/, "", line)
      n = index(line, "="); if (!n) next
      k = substr(line, 1, n - 1); gsub(/[[:space:]]/, "", k)
      if (tolower(k) != want_key) next
      v = substr(line, n + 1); gsub(/^[[:space:]]*"?|"?[[:space:]]*$/, "", v)
      print v; exit
    }' "$config"
}
# Tables of the enabled clients.
enabled_clients() {
  awk '
    /^[[:space:]]*\[/ { t = $0; gsub(/^[[:space:]]*\[|\][[:space:]]*$/, "", t); table = t; next }
    tolower(table) ~ /^clients\./ {
      line = $0; sub(/#.*/, "", line); gsub(/[[:space:]]/, "", line)
      if (tolower(line) == "enable=true") print table
    }' "$config"
}

answers() { (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }

wait_for() { # description, seconds, command...
  local what="$1" deadline=$((SECONDS + $2)); shift 2
  until "$@"; do
    ((SECONDS < deadline)) || die "$what did not come up in time"
    sleep 0.2
  done
}

pids=()
cleanup() {
  trap - INT TERM EXIT
  if ((${#pids[@]})); then
    echo
    say "Stopping what the demo started"
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait "${pids[@]}" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$run_dir"
# The sample configuration names ./web, ./data and ./logs: run where they resolve.
ln -sfn "$repo/web" "$run_dir/web"
cd "$run_dir"

# Broker: the one the enabled clients use; started here only when it is local and silent.
mapfile -t clients < <(enabled_clients)
((${#clients[@]})) || die "the configuration enables no client"
broker_host="$(toml_get "${clients[0]}" BrokerIP)"
broker_port="$(toml_get "${clients[0]}" BrokerPORT)"
case "$broker_host" in
  127.0.0.1 | localhost | ::1) local_broker=1 ;;
  *) local_broker=0 ;;
esac
if answers "$broker_host" "$broker_port"; then
  say "Using the MQTT broker already answering on $broker_host:$broker_port"
elif ((local_broker)); then
  say "Starting mosquitto on $broker_host:$broker_port"
  broker_dir="$(mktemp -d)"
  {
    echo "listener $broker_port $broker_host"
    echo "allow_anonymous true"
    echo "persistence false"
    # As root mosquitto drops to the user "mosquitto", which could not read this file.
    [ "$(id -u)" -ne 0 ] || echo "user root"
  } >"$broker_dir/mosquitto.conf"
  mosquitto -c "$broker_dir/mosquitto.conf" >"$run_dir/mosquitto.log" 2>&1 &
  pids+=($!)
  wait_for "mosquitto" 10 answers "$broker_host" "$broker_port"
else
  say "Broker $broker_host:$broker_port is not local and does not answer yet; the service will retry"
fi

web_host="$(toml_get ServerSettings IPAddress)"
web_port="$(toml_get ServerSettings Port)"
public_path="$(toml_get ServerSettings publicPath)"
answers "${web_host:-127.0.0.1}" "$web_port" && die "port $web_port is already taken: stop the other service first"

say "Starting Quorvane (configuration $config_dir, working directory $run_dir)"
"$service_bin" "$config_dir" >"$run_dir/quorvane.out" 2>&1 &
service_pid=$!
pids+=("$service_pid")
service_up() {
  kill -0 "$service_pid" 2>/dev/null || die "the service stopped; see $run_dir/quorvane.out"
  grep -q "FAILED TO LAUNCH" "$run_dir/quorvane.out" && die "$(cat "$run_dir/quorvane.out")"
  curl -fs -o /dev/null "http://${web_host:-127.0.0.1}:$web_port/status"
}
wait_for "the web interface" 30 service_up

# Demo traffic on the topics of the sample clients: a VRAX frame every half second from two
# devices in turn, a generic payload every second.
topic_of() { toml_get "$1" Topic; }
generic_topic="" vrax_topic=""
for c in "${clients[@]}"; do
  case "$(toml_get "$c" ModuleType)" in
    GENERIC) [ -n "$generic_topic" ] || generic_topic="$(topic_of "$c")" ;;
    VRAX | QIV) [ -n "$vrax_topic" ] || vrax_topic="$(topic_of "$c")" ;;
  esac
done
if [ -x "$publisher_bin" ]; then
  say "Starting the demo publisher"
  args=(--demo --host "$broker_host" --port "$broker_port")
  [ -z "$vrax_topic" ] || args+=(--vrax-topic "$vrax_topic")
  [ -z "$generic_topic" ] || args+=(--generic-topic "$generic_topic")
  "$publisher_bin" "${args[@]}" >"$run_dir/publisher.log" 2>&1 &
  pids+=($!)
else
  say "Starting the demo publisher (mosquitto_pub)"
  (
    pub() { mosquitto_pub -h "$broker_host" -p "$broker_port" -t "$1" -m "$2" 2>/dev/null || true; }
    tick=0
    while :; do
      now="$(date -u +%Y-%m-%dT%H:%M:%S.%3NZ)"
      if [ -n "$vrax_topic" ]; then
        if ((tick % 2)); then model=VX-200 serial=SN0042; else model=VX-310 serial=SN0107; fi
        value="$((RANDOM % 400 + 800)).$((RANDOM % 10))"
        pub "$vrax_topic" "{\"timestamp\":\"$now\",\"meta\":{\"model\":\"$model\",\"eqpSerialNumber\":\"$serial\"},\"analyzers\":[{\"name\":\"pressure\",\"unit\":\"hPa\",\"value\":$value}]}"
      fi
      if [ -n "$generic_topic" ] && ((tick % 2 == 0)); then
        pub "$generic_topic" "$now;temperature;$((RANDOM % 30 + 20)).$((RANDOM % 10))"
      fi
      tick=$((tick + 1))
      sleep 0.5
    done
  ) &
  pids+=($!)
fi

url="http://${web_host:-127.0.0.1}:$web_port${public_path}/"
[ -n "$web_host" ] && [ "$web_host" != 0.0.0.0 ] || url="http://127.0.0.1:$web_port${public_path}/"
cat <<INFO

  Quorvane is recording.
    Web interface : $url
    Status page   : ${url}status
    Metrics       : http://${web_host:-127.0.0.1}:$web_port/metrics
    Data files    : $run_dir/data
    Service log   : $run_dir/logs (console copy in $run_dir/quorvane.out)

  Press Ctrl-C to stop.

INFO
wait "$service_pid" || true
die "the service stopped; see $run_dir/quorvane.out"
