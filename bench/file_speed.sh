#!/usr/bin/env bash
# File-path speed in one run, each figure beside its reference:
#   bash bench/file_speed.sh build-bench
# The build needs kvor-rtpdump, plain_read and make_capture (configure with
# -DKVOR_BENCH=ON). Every case runs RUNS times (default 5) and the best wall
# and CPU (user + system) times are kept; on a shared machine the ratios of
# cases measured side by side are the figures to read.
#   reference: plain_read (1 MiB reads, walks the record headers)
#   inspect --output json      target: at most 2 x the plain read
#   pipe raw / --payload       target: at least 2 GB/s of input
#   tshark -z rtp,streams      target: inspect at least 80 x faster; run once
#     on the whole capture (TSHARK_PACKETS=all, the default), or on a cut of
#     TSHARK_PACKETS packets scaled to the full capture (quicker, but it also
#     scales tshark's start-up, about 0.2 s, and so flatters inspect).
# inspect and pipe read large files on two threads (one reads ahead): their
# CPU time is of both, and their wall time is the figure the targets name.
set -euo pipefail

build=${1:-build-bench}
bin="$build/kvor-rtpdump"
capture=${KVOR_BENCH_CAPTURE:-/tmp/kvor-bench-2m-8ssrc-200b.pcap}
runs=${RUNS:-5}
tshark_packets=${TSHARK_PACKETS:-all}

for tool in "$bin" "$build/plain_read" "$build/make_capture"; do
  if [ ! -x "$tool" ]; then
    echo "bench/file_speed.sh: $tool not found; configure with -DKVOR_BENCH=ON and build first" >&2
    exit 1
  fi
done
if [ ! -s "$capture" ]; then
  "$build/make_capture" --packets 2000000 --ssrcs 8 --payload 200 --reorder 0 --loss 0 --seed 1 --out "$capture"
fi
size=$(stat -c %s "$capture")
cat "$capture" >/dev/null  # into the page cache
packets=$("$build/plain_read" "$capture" | awk '{print $1}')

# Best wall and CPU seconds of $runs runs of a command (stdout discarded):
# sets best_wall and best_cpu.
best_of() {
  best_wall="" best_cpu=""
  local i wall user sys cpu
  for ((i = 0; i < runs; i++)); do
    # bash's own timer: milliseconds, where /usr/bin/time rounds to 10 ms.
    read -r wall user sys < <({ TIMEFORMAT='%3R %3U %3S'; time "$@" >/dev/null 2>&1; } 2>&1 | tail -1)
    cpu=$(echo "$user + $sys" | bc -l)
    if [ -z "$best_wall" ] || [ "$(echo "$wall < $best_wall" | bc -l)" = 1 ]; then best_wall=$wall; fi
    if [ -z "$best_cpu" ] || [ "$(echo "$cpu < $best_cpu" | bc -l)" = 1 ]; then best_cpu=$cpu; fi
  done
}
line() {  # name wall cpu note
  printf '%-34s %7.3f s wall %7.3f s CPU  %s\n' "$1" "$2" "$3" "$4"
}
ratio() { echo "$1 / $2" | bc -l; }
max1() { if [ "$(echo "$1 < 0.001" | bc -l)" = 1 ]; then echo 0.001; else echo "$1"; fi; }

echo "input: $capture ($size bytes, $packets packets), best of $runs"

best_of "$build/plain_read" "$capture"
plain_wall=$(max1 "$best_wall") plain_cpu=$(max1 "$best_cpu")
line "plain read (reference)" "$plain_wall" "$plain_cpu" \
  "$(printf '%.0f MB/s wall' "$(echo "$size / $plain_wall / 1000000" | bc -l)")"

best_of "$bin" inspect "$capture" --output json
inspect_wall=$best_wall inspect_cpu=$best_cpu
line "inspect --output json" "$inspect_wall" "$inspect_cpu" \
  "$(printf '%.2f x plain wall (target: at most 2), %.2f x plain CPU; %.1f M packets/s wall' \
    "$(ratio "$inspect_wall" "$plain_wall")" "$(ratio "$inspect_cpu" "$plain_cpu")" \
    "$(echo "$packets / $(max1 "$inspect_wall") / 1000000" | bc -l)")"

for mode in raw payload; do
  flags=()
  [ "$mode" = payload ] && flags=(--payload)
  best_of "$bin" pipe "$capture" "${flags[@]}"
  line "pipe $mode > /dev/null" "$best_wall" "$best_cpu" \
    "$(printf '%.2f GB/s wall, %.2f GB/s CPU (target: at least 2); %.2f x plain wall' \
      "$(echo "$size / $(max1 "$best_wall") / 1000000000" | bc -l)" \
      "$(echo "$size / $(max1 "$best_cpu") / 1000000000" | bc -l)" "$(ratio "$best_wall" "$plain_wall")")"
done

if command -v tshark >/dev/null; then
  if [ "$tshark_packets" = all ]; then
    cut=$capture scale=1
  else
    # A classic PCAP cut: the 24-byte file header and whole records (every
    # record of the bench capture has the same length).
    record=$(( (size - 24) / packets ))
    cut=/tmp/kvor-bench-cut-$tshark_packets.pcap
    head -c $((24 + record * tshark_packets)) "$capture" >"$cut"
    scale=$(echo "$packets / $tshark_packets" | bc -l)
  fi
  read -r t_wall t_user t_sys < <(/usr/bin/time -f '%e %U %S' \
    tshark -q -z rtp,streams -o rtp.heuristic_rtp:TRUE -r "$cut" 2>&1 >/dev/null | tail -1)
  t_wall=$(echo "$t_wall * $scale" | bc -l)
  t_cpu=$(echo "($t_user + $t_sys) * $scale" | bc -l)
  line "tshark -z rtp,streams" "$t_wall" "$t_cpu" \
    "$(printf '(%s packets, scaled x%.0f); inspect %.0f x faster wall, %.0f x CPU (target: at least 80)' \
      "$tshark_packets" "$scale" "$(ratio "$t_wall" "$inspect_wall")" "$(ratio "$t_cpu" "$(max1 "$inspect_cpu")")")"
else
  echo "tshark not installed: no tshark reference"
fi
