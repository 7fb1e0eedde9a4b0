#!/usr/bin/env bash
# Churn soak of inspect as a long-running probe: a loopback sender starts and
# stops STREAMS short streams in turn (default 100,000; 20 packets each, 450
# starting a second, about 180 alive at once) against
#   inspect udp://127.0.0.1:PORT --quiet --max-streams 1000 --stream-timeout 1s
#           --metrics-listen 127.0.0.1:MPORT
# scraped every second by a real Prometheus server (Debian package
# prometheus). Prints, and fails unless they hold:
#   - every stream tracked (no untracked stream) and ended (the ended count
#     equals the streams sent);
#   - the resident memory at the end within 10 % of that after the first
#     tenth of the streams;
#   - the samples of each scrape (Prometheus's scrape_samples_scraped, at its
#     highest over the run) bounded by the active streams: at most 7 per
#     active stream at their highest, plus the fixed metrics.
#   bash bench/churn_soak.sh build-bench
# Environment: STREAMS, PER_ROUND (streams started per 20 ms round, default 9),
# PORT, MPORT, PPORT (the Prometheus server's port).
set -euo pipefail

build=${1:-build-bench}
bin=$(realpath "$build/kvor-rtpdump")
churn=$(realpath "$build/udp_churn")
streams=${STREAMS:-100000}
perRound=${PER_ROUND:-9}
port=${PORT:-26004}
mport=${MPORT:-26005}
pport=${PPORT:-26006}
command -v prometheus >/dev/null || { echo "prometheus is not installed (Debian package prometheus)"; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

metric() {  # the value of an unlabelled sample of the probe's exposition
  curl -s "http://127.0.0.1:$mport/metrics" | awk -v n="$1" '$1 == n {print $2}'
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
query() {  # the value of a Prometheus instant query
  curl -s "http://127.0.0.1:$pport/api/v1/query" --data-urlencode "query=$1" |
    sed -n 's/.*"value":\[[^,]*,"\([^"]*\)"\].*/\1/p'
}

"$bin" inspect "udp://127.0.0.1:$port" --quiet --no-ansi --max-streams 1000 --stream-timeout 1s \
  --metrics-listen "127.0.0.1:$mport" >"$work/report.txt" 2>"$work/inspect.log" &
probe=$!
pids+=("$probe")
cat >"$work/prometheus.yml" <<YML
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: probe
    static_configs:
      - targets: ['127.0.0.1:$mport']
YML
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
  --web.listen-address="127.0.0.1:$pport" >"$work/prometheus.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -n "$(metric kvor_streams)" ] && break; sleep 0.1; done

start=$(date +%s)
"$churn" "$port" "$streams" "$perRound" 20 20 >"$work/churn.txt" &
sender=$!
pids+=("$sender")
tenth=""
while kill -0 "$sender" 2>/dev/null; do
  started=$(metric kvor_streams_started_total)
  if [ -z "$tenth" ] && [ "${started:-0}" -ge $((streams / 10)) ]; then tenth=$(rss_kib "$probe"); fi
  sleep 0.5
done
for _ in $(seq 60); do [ "$(metric kvor_streams_ended_total)" = "$streams" ] && break; sleep 0.5; done
sleep 3  # a few more scrapes of the final figures
end=$(rss_kib "$probe")
ended=$(metric kvor_streams_ended_total)
started=$(metric kvor_streams_started_total)
untracked=$(metric kvor_untracked_streams)
samples=$(query 'max_over_time(scrape_samples_scraped{job="probe"}[1h])')
active=$(query 'max_over_time(kvor_streams[1h])')
promEnded=$(query 'kvor_streams_ended_total')
fixed=$(curl -s "http://127.0.0.1:$mport/metrics" | grep -vc '^#')  # no stream left: the fixed samples

echo "streams sent:      $(cat "$work/churn.txt") in $(($(date +%s) - start)) s"
echo "started / ended:   $started / $ended (Prometheus: $promEnded); untracked: ${untracked:-none}"
echo "resident memory:   ${tenth} KiB after the first tenth, ${end} KiB at the end"
echo "samples per scrape: at most $samples; active streams at most $active; fixed samples $fixed"

ok=1
[ "$ended" = "$streams" ] && [ "$started" = "$streams" ] || { echo "FAIL: not every stream started and ended"; ok=0; }
[ -z "$untracked" ] || { echo "FAIL: streams went untracked"; ok=0; }
[ $((end * 10)) -le $((tenth * 11)) ] || { echo "FAIL: memory grew more than 10 %"; ok=0; }
awk -v s="$samples" -v a="$active" -v f="$fixed" 'BEGIN { exit !(s <= 7 * a + f) }' ||
  { echo "FAIL: more samples than the active streams explain"; ok=0; }
[ "$ok" = 1 ] && echo "OK"
