#!/usr/bin/env bash
# Speed and memory of `inspect --output json` against tshark's RTP stream table
# on the same capture:
#   bash bench/inspect_vs_tshark.sh build-bench
# The build needs kvor-rtpdump and make_capture (configure with -DKVOR_BENCH=ON).
# Input: a 2-million-packet RTP capture (8 SSRCs, 200-byte payloads, Ethernet,
# classic PCAP) made once in /tmp, plus a tenth of it to show that our memory
# does not grow with the file. tshark is installed with apt-get when missing
# (as root). Targets: at least 50 times faster than tshark, peak resident set
# under 64 MB.
set -euo pipefail

build=${1:-build-bench}
bin="$build/kvor-rtpdump"
big=${KVOR_BENCH_CAPTURE:-/tmp/kvor-bench-2m-8ssrc-200b.pcap}
small=${KVOR_BENCH_SMALL:-/tmp/kvor-bench-200k-8ssrc-200b.pcap}

for tool in "$bin" "$build/make_capture"; do
  if [ ! -x "$tool" ]; then
    echo "bench/inspect_vs_tshark.sh: $tool not found; configure with -DKVOR_BENCH=ON and build first" >&2
    exit 1
  fi
done
if ! command -v tshark >/dev/null; then
  if [ "$(id -u)" = 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq tshark >/dev/null
  else
    echo "bench/inspect_vs_tshark.sh: tshark missing; run as root: apt-get install -y tshark" >&2
    exit 1
  fi
fi
if [ ! -s "$big" ]; then
  "$build/make_capture" --packets 2000000 --ssrcs 8 --payload 200 --reorder 0 --loss 0 --seed 1 --out "$big"
fi
if [ ! -s "$small" ]; then
  "$build/make_capture" --packets 200000 --ssrcs 8 --payload 200 --reorder 0 --loss 0 --seed 1 --out "$small"
fi

# Wall and CPU seconds (user + system) of one run: "wall cpu".
times() {
  /usr/bin/time -f '%e %U %S' "$@" 2>&1 >/dev/null | tail -1 | awk '{printf "%s %.3f\n", $1, $2 + $3}'
}
rss_kb() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'; }

cat "$big" >/dev/null  # into the page cache
echo "input: $big ($(stat -c %s "$big") bytes, 2,000,000 packets)"

# Ours: the best of three. On a shared machine the wall time also measures
# the neighbours, so the CPU time is given too and the ratio is taken of both.
best_wall="" best_cpu=""
for _ in 1 2 3; do
  read -r wall cpu < <(times "$bin" inspect "$big" --output json)
  if [ -z "$best_wall" ] || [ "$(echo "$wall < $best_wall" | bc -l)" = 1 ]; then best_wall=$wall; fi
  if [ -z "$best_cpu" ] || [ "$(echo "$cpu < $best_cpu" | bc -l)" = 1 ]; then best_cpu=$cpu; fi
done
packets=$("$bin" inspect "$big" --output json | awk -F': ' '/"rtp_packets"/ {gsub(",", "", $2); print $2; exit}')

# tshark: once (it is the slow side). The UDP ports are not signalled, so
# tshark's RTP heuristic must be on for it to see the streams at all.
read -r tshark_wall tshark_cpu < <(times tshark -q -o rtp.heuristic_rtp:TRUE -z rtp,streams -r "$big")
tshark_streams=$(tshark -q -o rtp.heuristic_rtp:TRUE -z rtp,streams -r "$small" 2>/dev/null | grep -c ' 0x' || true)

printf '%-36s %8.3f s wall %8.3f s CPU  (%s RTP packets, %.0f packets/s of CPU)\n' \
  "kvor-rtpdump inspect --output json" "$best_wall" "$best_cpu" "$packets" "$(echo "$packets / $best_cpu" | bc -l)"
printf '%-36s %8.3f s wall %8.3f s CPU  (%s streams)\n' "tshark -z rtp,streams" "$tshark_wall" "$tshark_cpu" \
  "$tshark_streams"
printf '%-36s %8.1f x wall %8.1f x CPU  (target: at least 50)\n' "speed-up" \
  "$(echo "$tshark_wall / $best_wall" | bc -l)" "$(echo "$tshark_cpu / $best_cpu" | bc -l)"

rss_big=$(rss_kb "$bin" inspect "$big" --output json)
rss_small=$(rss_kb "$bin" inspect "$small" --output json)
printf 'peak RSS, 2,000,000 packets        %8d KB  (target: under 65536)\n' "$rss_big"
printf 'peak RSS,   200,000 packets        %8d KB\n' "$rss_small"
