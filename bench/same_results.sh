#!/usr/bin/env bash
# Writes a digest of the output (stdout and stderr) and the exit status of
# inspect (json, console) and pipe (raw, --payload) for every capture under a
# folder and the bench capture, so that two builds can be compared byte for
# byte:
#   bash bench/same_results.sh BIN [TESTDATA] > before.txt
#   ... rebuild ...
#   bash bench/same_results.sh BIN [TESTDATA] > after.txt && diff before.txt after.txt
set -uo pipefail
bin=$1
data=${2:-/work/shared/testdata}
extra=${KVOR_BENCH_CAPTURE:-/tmp/kvor-bench-2m-8ssrc-200b.pcap}
digest() {
  local out rc
  out=$("$bin" "$@" 2>&1 | md5sum | cut -c1-32)
  rc=$("$bin" "$@" >/dev/null 2>&1; echo $?)
  echo "$out rc=$rc"
}
{
  find "$data" -type f \( -name '*.pcap' -o -name '*.pcapng' -o -name '*.rtp' -o -name '*.rtpdump' \) | sort
  if [ -s "$extra" ]; then echo "$extra"; fi
} | while read -r f; do
  echo "$f inspect-json $(digest inspect "$f" --output json)"
  echo "$f inspect $(digest inspect "$f")"
  echo "$f pipe $(digest pipe "$f")"
  echo "$f pipe-payload $(digest pipe "$f" --payload)"
done
