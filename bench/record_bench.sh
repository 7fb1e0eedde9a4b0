#!/usr/bin/env bash
# Speed of `record` writing PCAPNG, rtpdump and JSON lines at once:
#   bash bench/record_bench.sh build-bench
# The build needs kvor-rtpdump, make_capture and udp_sender (configure with
# -DKVOR_BENCH=ON).
#
# 1. Capture file: the 2-million-packet RTP capture (8 SSRCs, 200-byte
#    payloads, Ethernet, classic PCAP, made once in /tmp) recorded to all
#    three outputs, three times; the best wall time and the best CPU time
#    (user + system) give the input rate. Beside it, in the same run, the
#    reference: cat of the capture to /dev/null and to a file in the output
#    folder, best of three.
# 2. Live: udp_sender sends RATE datagrams/s (184 bytes each) for LIVE_SECONDS s
#    to `record udp://127.0.0.1:PORT` with all three outputs; the count sent
#    is set against the count each file holds, with the kernel's
#    receive-buffer drops during the run (a system-wide counter).
#
# Environment: KVOR_BENCH_CAPTURE (the capture), OUT (output folder, default
# a fresh one in /tmp, removed at the end), RATE (100000), LIVE_SECONDS (5), PORT
# (47100), BUFFER (--buffer-size for the live run; the command's default when
# unset).
set -euo pipefail

build=${1:-build-bench}
bin="$build/kvor-rtpdump"
capture=${KVOR_BENCH_CAPTURE:-/tmp/kvor-bench-2m-8ssrc-200b.pcap}
rate=${RATE:-100000}
seconds=${LIVE_SECONDS:-5}
port=${PORT:-47100}

for tool in "$bin" "$build/make_capture" "$build/udp_sender"; do
  if [ ! -x "$tool" ]; then
    echo "bench/record_bench.sh: $tool not found; configure with -DKVOR_BENCH=ON and build first" >&2
    exit 1
  fi
done
if [ ! -s "$capture" ]; then
  "$build/make_capture" --packets 2000000 --ssrcs 8 --payload 200 --reorder 0 --loss 0 --seed 1 --out "$capture"
fi
if [ -n "${OUT:-}" ]; then
  out=$OUT
  mkdir -p "$out"
else
  out=$(mktemp -d /tmp/kvor-record-bench.XXXXXX)
  trap 'rm -rf "$out"' EXIT
fi

size=$(stat -c %s "$capture")
rate_of() { echo "$size / $1 / 1000000" | bc -l; }
less() { [ "$(echo "$1 < $2" | bc -l)" = 1 ]; }

# name, then the command. Runs it three times with the outputs removed before
# each run; prints the best wall and CPU times and their input rates.
run_case() {
  local name=$1
  shift
  local best_wall="" best_cpu="" rss=0
  for _ in 1 2 3; do
    rm -f "$out"/rec.* "$out"/cat.out
    local wall user sys maxrss cpu
    read -r wall user sys maxrss < <(/usr/bin/time -f '%e %U %S %M' "$@" 2>&1 >/dev/null | tail -1)
    cpu=$(echo "$user + $sys" | bc -l)
    if [ -z "$best_wall" ] || less "$wall" "$best_wall"; then best_wall=$wall; fi
    if [ -z "$best_cpu" ] || less "$cpu" "$best_cpu"; then best_cpu=$cpu; fi
    if [ "$maxrss" -gt "$rss" ]; then rss=$maxrss; fi
  done
  printf '%-36s wall %6.2f s (%7.1f MB/s)  cpu %6.2f s (%7.1f MB/s)  max RSS %6d KB\n' "$name" \
    "$best_wall" "$(rate_of "$best_wall")" "$best_cpu" "$(rate_of "$best_cpu")" "$rss"
}

echo "== capture file: $capture ($size bytes), outputs in $out"
cat "$capture" >/dev/null  # into the page cache
run_case "cat > /dev/null" cat "$capture"
run_case "cat > file" sh -c 'cat "$0" > "$1"' "$capture" "$out/cat.out"
run_case "record, all three outputs" "$bin" record "$capture" --log-level warn \
  --output-pcap "$out/rec.pcapng" --output-rtpdump "$out/rec.rtpdump" --output-jsonl "$out/rec.jsonl"
rm -f "$out"/rec.* "$out"/cat.out

# The datagrams a recorded file holds, as this program reads them back.
count() {
  "$bin" record "$1" --output-jsonl /dev/null --no-ansi 2>&1 | sed -n 's/.*Recorded \([0-9]*\) packets$/\1/p'
}

# RcvbufErrors of /proc/net/snmp: datagrams the kernel dropped because a
# socket's receive buffer was full.
rcvbuf_errors() {
  awk '/^Udp:/ { if (!n) { for (i = 1; i <= NF; i++) if ($i == "RcvbufErrors") col = i; n = 1 } else print $col }' \
    /proc/net/snmp
}

# Share of time some task waited for a CPU (10 s average): on a shared
# machine, a recorder kept off the CPU for longer than its receive buffer
# lasts loses datagrams whatever it does.
cpu_pressure() { sed -n 's/^some avg10=\([0-9.]*\).*/\1 %/p' /proc/pressure/cpu 2>/dev/null || echo unknown; }

echo "== live: $rate datagrams/s for $seconds s to udp://127.0.0.1:$port${BUFFER:+, --buffer-size $BUFFER}"
echo "CPU pressure before: $(cpu_pressure)"
buffer_flag=()
if [ -n "${BUFFER:-}" ]; then buffer_flag=(--buffer-size "$BUFFER"); fi
log="$out/live.log"
: >"$log"
drops_before=$(rcvbuf_errors)
/usr/bin/time -f 'recorder cpu: %U s user, %S s system' "$bin" record "udp://127.0.0.1:$port" --no-ansi \
  --duration "$((seconds + 3))s" "${buffer_flag[@]}" \
  --output-pcap "$out/live.pcapng" --output-rtpdump "$out/live.rtpdump" --output-jsonl "$out/live.jsonl" \
  2>"$log" &
recorder=$!
for _ in $(seq 100); do
  grep -q 'Recording from' "$log" && break
  sleep 0.1
done
"$build/udp_sender" --dest "127.0.0.1:$port" --rate "$rate" --seconds "$seconds" | tee "$out/sent.txt"
wait "$recorder"
drops_after=$(rcvbuf_errors)
sent=$(sed -n 's/^sent \([0-9]*\) .*/\1/p' "$out/sent.txt")
grep -E 'Recorded|recorder cpu' "$log"
printf 'sent %d; PCAPNG %d, rtpdump %d, JSON lines %d; kernel receive-buffer drops %d\n' "$sent" \
  "$(count "$out/live.pcapng")" "$(count "$out/live.rtpdump")" "$(wc -l <"$out/live.jsonl")" \
  "$((drops_after - drops_before))"
echo "CPU pressure after: $(cpu_pressure)"
