#!/usr/bin/env bash
# The HTML report of a long capture: its size and how long Chromium takes to
# draw it.
#   bash bench/html_report.sh build-bench
# The build needs kvor-rtpdump and make_capture (configure with
# -DKVOR_BENCH=ON). The capture: 1,000,000 packets over SSRCS streams
# (default 4; 20 ms per packet and stream, 1 % loss, 0.5 % reordering).
#   target: the page under 15 MB; Chromium renders it in under 3 s
# Render time: headless Chromium loading the page and laying it out
# (--dump-dom returns after the load event, with the page's script run),
# less its start-up on an empty page, best of RUNS (default 3).
set -euo pipefail

build=${1:-build-bench}
bin="$build/kvor-rtpdump"
packets=${PACKETS:-1000000}
ssrcs=${SSRCS:-4}
runs=${RUNS:-3}
capture=${KVOR_BENCH_HTML_CAPTURE:-/tmp/kvor-bench-html-${packets}-${ssrcs}.pcap}

for tool in "$bin" "$build/make_capture"; do
  if [ ! -x "$tool" ]; then
    echo "bench/html_report.sh: $tool not found; configure with -DKVOR_BENCH=ON and build first" >&2
    exit 1
  fi
done
if ! command -v chromium >/dev/null; then
  echo "bench/html_report.sh: chromium is not installed (Debian package chromium)" >&2
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
[ -f "$capture" ] || "$build/make_capture" --packets "$packets" --ssrcs "$ssrcs" --payload 160 \
  --loss 1 --reorder 0.5 --seed 7 --out "$capture"

start=$(date +%s.%N)
"$bin" inspect "$capture" --quiet --no-ansi --html "$tmp/report.html" >/dev/null || true
end=$(date +%s.%N)
size=$(stat -c %s "$tmp/report.html")

chrome() {
  local t0 t1
  t0=$(date +%s.%N)
  chromium --headless --no-sandbox --disable-gpu --disable-dev-shm-usage --no-first-run \
    --user-data-dir="$tmp/profile" --window-size=1280,1600 --dump-dom "file://$1" >"$tmp/dom" 2>/dev/null
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}
echo '<!DOCTYPE html><title>empty</title>' >"$tmp/empty.html"
best_page=999 best_empty=999
for _ in $(seq "$runs"); do
  e=$(chrome "$tmp/empty.html")
  p=$(chrome "$tmp/report.html")
  best_empty=$(awk -v a="$e" -v b="$best_empty" 'BEGIN { print (a < b ? a : b) }')
  best_page=$(awk -v a="$p" -v b="$best_page" 'BEGIN { print (a < b ? a : b) }')
done
grep -q 'id="report-data"' "$tmp/dom" || { echo "the page did not load" >&2; exit 1; }

printf 'capture: %s packets, %s streams\n' "$packets" "$ssrcs"
awk -v a="$start" -v b="$end" 'BEGIN { printf "inspect --html: %.2f s\n", b - a }'
awk -v s="$size" 'BEGIN { printf "page size: %.1f MB (target < 15 MB)\n", s / 1e6 }'
awk -v p="$best_page" -v e="$best_empty" \
  'BEGIN { printf "chromium: page %.2f s, empty page %.2f s, render %.2f s (target < 3 s)\n", p, e, p - e }'
