#!/usr/bin/env bash
# Interface capture: inspect iface://lo against tcpdump writing to /dev/null,
# both capturing the same paced loopback stream (udp_flood: 200-byte RTP
# payloads at RATE datagrams/s for SECONDS, default 5) with the same capture
# filter and the same 2 MiB kernel buffer:
#   bash bench/iface_speed.sh build-bench [RATE...]     (default 100000 400000)
# For each it prints what the sender sent, what the capture counted (inspect:
# its RTP packets; tcpdump: "packets captured"), what it lost (sent less
# counted), the kernel's drops (inspect: capture_drops of its JSON report;
# tcpdump: "dropped by kernel"), and the CPU time the capturing process used.
# On lo the kernel offers a capture each datagram twice (as sent and as
# received) and libpcap keeps one: tcpdump's drops count both copies of a lost
# datagram, inspect's (which filters the sent copy out in the kernel) one, so
# the lost column is the one to compare. Runs in a private network namespace
# (needs root), so no other traffic of the host is captured.
#
# Environment: SECONDS_PER_RUN (default 5), PORT (default 26004), BUFFER
# (--buffer-size and tcpdump -B, in bytes; default 2097152), RUNS (default 1).
set -euo pipefail

build=${1:-build-bench}
shift || true
rates=("$@")
[ ${#rates[@]} -gt 0 ] || rates=(100000 400000)
bin=$(realpath "$build/kvor-rtpdump")
flood=$(realpath "$build/udp_flood")
seconds=${SECONDS_PER_RUN:-5}
port=${PORT:-26004}
buffer=${BUFFER:-2097152}
runs=${RUNS:-1}

if [ "$(id -u)" != 0 ]; then
  echo "bench/iface_speed.sh: capturing needs root (a private network namespace and CAP_NET_RAW)" >&2
  exit 1
fi
if [ "${KVOR_IN_NETNS:-}" != 1 ]; then
  exec env KVOR_IN_NETNS=1 unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$build" "${rates[@]}"
fi
command -v tcpdump >/dev/null || { echo "bench/iface_speed.sh: tcpdump not found" >&2; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
filter="udp dst port $port"

# A socket bound to the port that never reads: the stream has a receiver,
# so the kernel answers no datagram with an ICMP error (which a capture of lo
# would see too); what overflows its buffer is dropped silently.
python3 -c "import socket, time; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); \
s.bind(('127.0.0.1', $port)); time.sleep(86400)" &
sink=$!
trap 'kill $sink 2>/dev/null; rm -rf "$out"' EXIT

# CPU time (user + system, seconds) of a finished child, from /proc while it
# lives: read just before it ends.
cpu() { awk '{printf "%.2f", ($14 + $15) / 100}' "/proc/$1/stat" 2>/dev/null || echo "?"; }

printf "%-8s %-8s %10s %10s %8s %10s %8s\n" tool rate sent counted lost drops cpu_s
for rate in "${rates[@]}"; do
  for ((run = 0; run < runs; run++)); do
    # inspect, stopped after the sender as tcpdump is (its final report on SIGINT).
    "$bin" inspect "iface://lo" --quiet --output json --filter "$filter" --buffer-size "$buffer" \
      >"$out/inspect.json" 2>"$out/inspect.err" &
    pid=$!
    sleep 1
    sent=$("$flood" "$port" "$rate" "$seconds" | awk '{print $1}')
    sleep 1.5  # past tcpdump's 1 s block timeout: its last frames are handed over
    used=$(cpu "$pid")
    kill -INT "$pid"
    wait "$pid" || true
    read -r counted drops < <(python3 -c "import json; d = json.load(open('$out/inspect.json'))['summary']; \
print(d['rtp_packets'], d.get('capture_drops', '?'))")
    printf "%-8s %-8s %10s %10s %8s %10s %8s\n" inspect "$rate" "$sent" "$counted" "$((sent - counted))" "$drops" "$used"

    # tcpdump writing to /dev/null, stopped after the sender.
    tcpdump -i lo -n -B "$((buffer / 1024))" -w /dev/null "$filter" 2>"$out/tcpdump.err" &
    pid=$!
    sleep 1
    sent=$("$flood" "$port" "$rate" "$seconds" | awk '{print $1}')
    sleep 1.5  # past tcpdump's 1 s block timeout: its last frames are handed over
    used=$(cpu "$pid")
    kill -INT "$pid"
    wait "$pid" || true
    counted=$(awk '/packets captured/ {print $1}' "$out/tcpdump.err")
    drops=$(awk '/dropped by kernel/ {print $1}' "$out/tcpdump.err")
    printf "%-8s %-8s %10s %10s %8s %10s %8s\n" tcpdump "$rate" "$sent" "$counted" "$((sent - counted))" "$drops" "$used"
  done
done
