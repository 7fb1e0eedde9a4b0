#!/usr/bin/env bash
# Live UDP intake: the highest rate each receiving mode holds without a
# kernel drop, one stream of 200-byte payloads on loopback for SECONDS
# (default 10), sent by udp_flood (sendmmsg, paced):
#   bash bench/udp_speed.sh build-bench [RATE...]
# Each mode runs at each RATE (default 200000 300000 400000 500000); the
# drops are the socket's RcvbufErrors in /proc/net/snmp over the run. As
# root the whole run happens in a private network namespace (unshare -n),
# so that other traffic of the host does not count. BUFFER sets
# --buffer-size (default: the program's default); SSRCS spreads the packets
# over that many streams round robin (default 1).
set -euo pipefail

build=${1:-build-bench}
shift || true
rates=("$@")
[ ${#rates[@]} -gt 0 ] || rates=(200000 300000 400000 500000)
bin=$(realpath "$build/kvor-rtpdump")
flood=$(realpath "$build/udp_flood")
seconds=${SECONDS_PER_RUN:-10}
ssrcs=${SSRCS:-1}
buffer=${BUFFER:-}
port=${PORT:-25004}

if [ "${KVOR_IN_NETNS:-}" != 1 ] && [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  exec env KVOR_IN_NETNS=1 unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$build" "${rates[@]}"
fi

drops() { awk '/^Udp:/ && $2 ~ /^[0-9]/ {print $6}' /proc/net/snmp; }
bufflag=()
[ -n "$buffer" ] && bufflag=(--buffer-size "$buffer")

# mode name, then the receiving command; the receiver runs seconds + 2.
run() {
  local name=$1 rate=$2
  shift 2
  local before after sent out
  before=$(drops)
  "$@" >/dev/null 2>&1 &
  local pid=$!
  sleep 0.7
  out=$("$flood" "$port" "$rate" "$seconds" "$ssrcs")
  sent=${out%% *}
  sleep 0.3
  kill -INT "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  after=$(drops)
  printf '%-28s %8d/s  sent %9d  kernel drops %8d  %s\n' "$name" "$rate" "$sent" $((after - before)) \
    "$([ $((after - before)) = 0 ] && echo held || echo DROPPED)"
}

echo "one-stream flood, 200-byte payloads, ${seconds}s per run, ${ssrcs} SSRC(s), buffer ${buffer:-default}"
for rate in "${rates[@]}"; do
  d=$((seconds + 5))
  run "inspect --output json" "$rate" "$bin" inspect "udp://127.0.0.1:$port" --output json --duration "${d}s" "${bufflag[@]}"
  run "inspect --quiet" "$rate" "$bin" inspect "udp://127.0.0.1:$port" --quiet --duration "${d}s" "${bufflag[@]}"
  if command -v script >/dev/null; then
    run "inspect (dashboard, pty)" "$rate" script -qfc "$bin inspect udp://127.0.0.1:$port --duration ${d}s ${bufflag[*]}" /dev/null
  fi
  run "pipe > /dev/null" "$rate" "$bin" pipe "udp://127.0.0.1:$port" "${bufflag[@]}"
done
