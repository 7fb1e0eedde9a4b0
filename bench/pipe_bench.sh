#!/usr/bin/env bash
# Throughput and memory of `pipe` writing to /dev/null:
#   bash bench/pipe_bench.sh build-bench
# The build needs kvor-rtpdump and make_capture (configure with -DKVOR_BENCH=ON).
# Inputs: a 2-million-packet RTP capture (8 SSRCs, 200-byte payloads, Ethernet,
# classic PCAP) in order, and the same with 5 % of packets swapped with their
# neighbour, made once in /tmp. Each case runs three times; the best wall time
# gives the input rate, and /usr/bin/time -v the largest resident set.
set -euo pipefail

build=${1:-build-bench}
bin="$build/kvor-rtpdump"
plain=${KVOR_BENCH_CAPTURE:-/tmp/kvor-bench-2m-8ssrc-200b.pcap}
reordered=${KVOR_BENCH_REORDERED:-/tmp/kvor-bench-2m-8ssrc-200b-reorder5.pcap}

for tool in "$bin" "$build/make_capture"; do
  if [ ! -x "$tool" ]; then
    echo "bench/pipe_bench.sh: $tool not found; configure with -DKVOR_BENCH=ON and build first" >&2
    exit 1
  fi
done
if [ ! -s "$plain" ]; then
  "$build/make_capture" --packets 2000000 --ssrcs 8 --payload 200 --reorder 0 --loss 0 --seed 1 --out "$plain"
fi
if [ ! -s "$reordered" ]; then
  "$build/make_capture" --packets 2000000 --ssrcs 8 --payload 200 --reorder 5 --loss 0 --seed 1 --out "$reordered"
fi

# case name, capture, pipe flags. Prints the best wall time and the best
# CPU time (user + system) of three runs, the input rate of each, and the
# largest resident set. On a shared machine the CPU figure is the steadier one.
run_case() {
  local name=$1 file=$2
  shift 2
  local size best_wall="" best_cpu="" rss=0
  size=$(stat -c %s "$file")
  cat "$file" >/dev/null  # into the page cache
  for _ in 1 2 3; do
    local wall user sys maxrss cpu
    read -r wall user sys maxrss < <(/usr/bin/time -f '%e %U %S %M' "$bin" pipe "$file" "$@" 2>&1 >/dev/null | tail -1)
    cpu=$(echo "$user + $sys" | bc -l)
    if [ -z "$best_wall" ] || [ "$(echo "$wall < $best_wall" | bc -l)" = 1 ]; then best_wall=$wall; fi
    if [ -z "$best_cpu" ] || [ "$(echo "$cpu < $best_cpu" | bc -l)" = 1 ]; then best_cpu=$cpu; fi
    if [ "$maxrss" -gt "$rss" ]; then rss=$maxrss; fi
  done
  printf '%-42s wall %6.2f s (%6.1f MB/s)  cpu %6.2f s (%6.1f MB/s)  max RSS %6d KB\n' "$name" \
    "$best_wall" "$(echo "$size / $best_wall / 1000000" | bc -l)" \
    "$best_cpu" "$(echo "$size / $best_cpu / 1000000" | bc -l)" "$rss"
}

# The floor that one write(2) per packet sets on this machine: 2 million
# writes of 270 bytes to /dev/null from a shell-free loop.
syscall_floor() {
  local t
  t=$( { /usr/bin/time -f '%U %S' dd if=/dev/zero of=/dev/null bs=270 count=2000000 status=none; } 2>&1 | tail -1)
  printf '%-42s cpu %6.2f s for 2M reads + 2M writes\n' "syscall floor (dd bs=270)" "$(echo "${t% *} + ${t#* }" | bc -l)"
}

echo "input: $plain ($(stat -c %s "$plain") bytes), $reordered ($(stat -c %s "$reordered") bytes)"
run_case "raw RTP, no buffer" "$plain"
run_case "payload only, no buffer" "$plain" --payload
run_case "raw RTP, --jitter-buffer 100 (reordered)" "$reordered" --jitter-buffer 100
run_case "payload, --jitter-buffer 100 (reordered)" "$reordered" --payload --jitter-buffer 100
syscall_floor
