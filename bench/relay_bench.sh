#!/usr/bin/env bash
# Throughput and added latency of `relay` without a buffer, beside a
# reference relay measured in the same run:
#   bash bench/relay_bench.sh build-bench
# The build needs kvor-rtpdump and udp_load (configure with -DKVOR_BENCH=ON).
#
# A sender (udp_load blast) sends 200-byte RTP datagrams at a fixed rate for
# a few seconds to the relay on loopback; the relay forwards them to a
# receiver (udp_load sink), which counts them and takes each one's one-way
# latency (kernel receive time minus the sender's stamp). Relays compared:
#   kvor           kvor-rtpdump relay --jitter-buffer 0 --buffer-size 8388608
#   kvor+buffer    the same with the default 100 ms reorder buffer
#   ref recv/send  a plain C loop: poll, recv, send (one datagram per call)
#   ref mmsg       a C loop of recvmmsg and sendmmsg, 64 datagrams per call
# Printed: for each rate the loss at the receiver (the target: the highest
# rate under 0.1 % loss, at least 200,000/s), then the latency at 10,000/s
# (sent one by one) directly and through each relay (added latency = the difference of the
# medians; target under 50 µs), then the CPU time each relay spends per
# datagram at 50,000/s. Sender, relay and receiver share the machine's cores,
# so the figures also depend on what else runs.
set -euo pipefail

build=${1:-build-bench}
bin="$build/kvor-rtpdump"
load="$build/udp_load"
rates=${KVOR_BENCH_RATES:-"100000 150000 200000 250000 300000"}
seconds=${KVOR_BENCH_SECONDS:-3}

for tool in "$bin" "$load"; do
  if [ ! -x "$tool" ]; then
    echo "bench/relay_bench.sh: $tool not found; configure with -DKVOR_BENCH=ON and build first" >&2
    exit 1
  fi
done

wait_ready() {
  for _ in $(seq 1 100); do grep -q ready "$1" && return 0; sleep 0.02; done
}

# run_case NAME RATE SECONDS [BATCH]: sets $line to the receiver's line and
# $cpu to the relay's CPU seconds (user + system). The sender sends BATCH
# datagrams per call (16).
run_case() {
  local name=$1 rate=$2 secs=$3 batch=${4:-16}
  local in=$((20000 + RANDOM % 15000)) out=$((35000 + RANDOM % 15000))
  local expect sinkout relaypid="" timefile
  expect=$(echo "$rate * $secs / 1" | bc)
  sinkout=$(mktemp)
  timefile=$(mktemp)
  "$load" sink --port "$out" --expect "$expect" --timeout 15 >"$sinkout" &
  local sink=$!
  wait_ready "$sinkout"
  local target="127.0.0.1:$in"
  case $name in
    kvor) /usr/bin/time -f '%U %S' -o "$timefile" "$bin" relay "udp://127.0.0.1:$in" "127.0.0.1:$out" \
            --jitter-buffer 0 --buffer-size 8388608 --log-level warn >/dev/null &
          relaypid=$! ;;
    kvor+buffer) /usr/bin/time -f '%U %S' -o "$timefile" "$bin" relay "udp://127.0.0.1:$in" "127.0.0.1:$out" \
            --buffer-size 8388608 --log-level warn >/dev/null &
          relaypid=$! ;;
    "ref recv/send") /usr/bin/time -f '%U %S' -o "$timefile" "$load" ref-relay --listen "$in" \
            --dest "127.0.0.1:$out" --batch 1 2>/dev/null &
          relaypid=$! ;;
    "ref mmsg") /usr/bin/time -f '%U %S' -o "$timefile" "$load" ref-relay --listen "$in" \
            --dest "127.0.0.1:$out" --batch 64 2>/dev/null &
          relaypid=$! ;;
    direct) target="127.0.0.1:$out" ;;
  esac
  sleep 0.5
  "$load" blast --dest "$target" --rate "$rate" --seconds "$secs" --size 200 --batch "$batch" >/dev/null
  wait "$sink" || true
  cpu=""
  if [ -n "$relaypid" ]; then
    # SIGTERM to the relay itself (time's child); time then reports its CPU.
    pkill -TERM -P "$relaypid" || true
    wait "$relaypid" || true
    cpu=$(awk '{print $1 + $2}' "$timefile")
  fi
  line=$(tail -1 "$sinkout")
  rm -f "$sinkout" "$timefile"
}

relays=("kvor" "kvor+buffer" "ref recv/send" "ref mmsg")

echo "== loss by rate (${seconds} s each, 200-byte datagrams)"
for name in "${relays[@]}"; do
  best=0
  for rate in $rates; do
    run_case "$name" "$rate" "$seconds"
    printf '%-14s %7d/s  %s\n' "$name" "$rate" "$line"
    loss=$(echo "$line" | sed -n 's/.*(loss \([0-9.]*\)%).*/\1/p')
    if [ -n "$loss" ] && [ "$(echo "$loss < 0.1" | bc -l)" = 1 ]; then best=$rate; fi
  done
  printf '%-14s highest rate with < 0.1%% loss: %d/s\n' "$name" "$best"
done

echo "== latency at 10000/s (${seconds} s, one datagram per send)"
for name in direct "${relays[@]}"; do
  run_case "$name" 10000 "$seconds" 1
  printf '%-14s %s\n' "$name" "$line"
done

echo "== CPU per datagram at 50000/s (${seconds} s)"
for name in "${relays[@]}"; do
  run_case "$name" 50000 "$seconds"
  printf '%-14s %.2f us per datagram (%s s CPU)\n' "$name" "$(echo "$cpu * 1000000 / (50000 * $seconds)" | bc -l)" "$cpu"
done
