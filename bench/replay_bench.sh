#!/usr/bin/env bash
# Pacing accuracy of `replay` at 1x:
#   bash bench/replay_bench.sh build-bench
# The build needs kvor-rtpdump and udp_load (configure with -DKVOR_BENCH=ON).
# Input: a 6-second capture of about 1,500 RTP packets with uneven spacing
# (gaps from 0.2 to 1.8 times 4 ms, and a burst of five packets 50 µs apart
# every second), made once in /tmp; every payload carries the packet's capture
# offset. A receiver on loopback takes the kernel's receive time of each
# datagram and prints the pacing error (arrival minus due time, both relative
# to the first packet): median and p99 of its absolute value, the largest, and
# the last packet's (the drift over the whole replay). Three runs.
# Targets: median under 100 µs, p99 under 1 ms, last packet within 1 ms.
set -euo pipefail

build=${1:-build-bench}
bin="$build/kvor-rtpdump"
load="$build/udp_load"
capture=${KVOR_BENCH_REPLAY_CAPTURE:-/tmp/kvor-bench-replay-6s.pcap}
runs=${KVOR_BENCH_RUNS:-3}

for tool in "$bin" "$load"; do
  if [ ! -x "$tool" ]; then
    echo "bench/replay_bench.sh: $tool not found; configure with -DKVOR_BENCH=ON and build first" >&2
    exit 1
  fi
done
if [ ! -s "$capture" ] || [ ! -s "$capture.count" ]; then
  "$load" capture --out "$capture" --seconds 6 --pps 250 --seed 1 >"$capture.count"
fi
count=$(cat "$capture.count")

echo "input: $capture ($count packets over 6 s), replay at 1x to a loopback receiver"
for i in $(seq 1 "$runs"); do
  port=$((20000 + RANDOM % 30000))
  out=$(mktemp)
  "$load" pacing --port "$port" --count "$count" --speed 1 --timeout 30 >"$out" &
  receiver=$!
  # The receiver prints "ready" once its socket is bound.
  for _ in $(seq 1 100); do grep -q ready "$out" && break; sleep 0.02; done
  "$bin" replay "$capture" --dest "127.0.0.1:$port" --log-level warn
  wait "$receiver" || true
  printf 'run %d: %s\n' "$i" "$(tail -1 "$out")"
  rm -f "$out"
done
