#!/usr/bin/env bash
# Runs every benchmark of a build made with -DKVOR_BENCH=ON:
#   bash bench/run.sh build-bench
# The benchmarks read the capture named by KVOR_BENCH_CAPTURE; by default a
# 2-million-packet RTP capture (8 SSRCs, 200-byte payloads, Ethernet) made
# once in /tmp with make_capture and read once to bring it into the page cache.
set -euo pipefail

build=${1:-build-bench}
capture=${KVOR_BENCH_CAPTURE:-/tmp/kvor-bench-2m-8ssrc-200b.pcap}

if [ ! -x "$build/make_capture" ]; then
  echo "bench/run.sh: $build/make_capture not found; configure with -DKVOR_BENCH=ON and build first" >&2
  exit 1
fi
if [ ! -s "$capture" ]; then
  "$build/make_capture" --packets 2000000 --ssrcs 8 --payload 200 --reorder 0 --loss 0 --seed 1 --out "$capture"
fi
export KVOR_BENCH_CAPTURE="$capture"
cat "$capture" >/dev/null

status=0
for bench in "$build"/*_bench; do
  [ -x "$bench" ] || continue
  echo "== $(basename "$bench")"
  "$bench" || status=1
done
exit $status
