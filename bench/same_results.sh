#!/usr/bin/env bash
# Writes a digest of the output (stdout and stderr) and the exit status of
# inspect (json, console summary), pipe (raw, --payload) and sdp, and of the
# three files record writes, for every capture under a folder and the bench
# capture, so that two builds can be compared byte for byte:
#   bash bench/same_results.sh BIN [TESTDATA] > before.txt
#   ... rebuild ...
#   bash bench/same_results.sh BIN [TESTDATA] > after.txt && diff before.txt after.txt
set -uo pipefail
export LC_ALL=C
bin=$1
data=${2:-/work/shared/testdata}
extra=${KVOR_BENCH_CAPTURE:-/tmp/kvor-bench-2m-8ssrc-200b.pcap}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
digest() {
  local out rc
  # Left out: the wall clock of log lines, the report's times of a run that
  # read no packet (the wall clock too), and the SDP origin line (its session
  # id and version are the time of writing).
  out=$("$bin" "$@" 2>&1 | sed -E 's/\[[0-9]{2}:[0-9]{2}:[0-9]{2}\]//' |
    grep -a -v -E '"(timestamp|duration_s)":|Duration:|^o=-' | md5sum | cut -c1-32)
  rc=$("$bin" "$@" >/dev/null 2>&1; echo $?)
  echo "$out rc=$rc"
}
{
  find "$data" -type f \( -name '*.pcap' -o -name '*.pcapng' -o -name '*.rtp' -o -name '*.rtpdump' \) | sort
  if [ -s "$extra" ]; then echo "$extra"; fi
} | while read -r f; do
  echo "$f inspect-json $(digest inspect "$f" --output json)"
  # The console's refreshes depend on the time a run takes: the final summary only.
  echo "$f inspect-quiet $(digest inspect "$f" --quiet)"
  echo "$f pipe $(digest pipe "$f")"
  echo "$f pipe-payload $(digest pipe "$f" --payload)"
  echo "$f sdp $(digest sdp "$f")"
  rm -f "$tmp"/rec.*
  "$bin" record "$f" --output-pcap "$tmp/rec.pcapng" --output-rtpdump "$tmp/rec.rtpdump" \
    --output-jsonl "$tmp/rec.jsonl" >/dev/null 2>&1
  rc=$?
  # The rtpdump header's start time (8 bytes after its first line) is the
  # wall clock when nothing was recorded: left out.
  line=$(head -n1 "$tmp/rec.rtpdump" 2>/dev/null | wc -c)
  echo "$f record rc=$rc $({ cat "$tmp/rec.pcapng" "$tmp/rec.jsonl"; head -c "$line" "$tmp/rec.rtpdump"
    tail -c +$((line + 9)) "$tmp/rec.rtpdump"; } 2>/dev/null | md5sum | cut -c1-32)"
done
