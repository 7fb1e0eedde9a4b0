#!/usr/bin/env bash
# What reading SIP costs the analysis, by CPU time of `inspect --output json`
# (both threads: the file's read-ahead and the analysis), best of ROUNDS runs:
#   - a capture without SIP, against the same capture analysed by another
#     build (BEFORE=path/to/kvor-rtpdump, e.g. one without signalling): the
#     check looks at every datagram that is neither RTP nor RTCP only;
#   - a SIP-heavy capture (CALLS calls one after another, each INVITE/200/ACK
#     with descriptions, RTP both ways, BYE/200), against a plain RTP capture
#     of as many packets in 8 long streams, and against the same media
#     without the SIP (as many short streams): its packet rate.
#
#   BEFORE=/path/to/old/kvor-rtpdump bash bench/sip_speed.sh build-bench
set -euo pipefail

build=${1:-build-bench}
rounds=${ROUNDS:-5}
packets=${PACKETS:-1000000}
calls=${CALLS:-5000}
bin="$build/kvor-rtpdump"
mk="$build/make_capture"
for f in "$bin" "$mk"; do
  [ -x "$f" ] || { echo "bench/sip_speed.sh: $f not found; build with -DKVOR_BENCH=ON first" >&2; exit 1; }
done

plain=/tmp/kvor-bench-sip-plain-$packets.pcap
sip=/tmp/kvor-bench-sip-$calls-calls-$packets.pcap
media=/tmp/kvor-bench-sip-$calls-calls-$packets-media-only.pcap
[ -s "$plain" ] || "$mk" --packets "$packets" --ssrcs 8 --payload 160 --out "$plain"
[ -s "$sip" ] || "$mk" --packets "$packets" --sip-calls "$calls" --payload 160 --out "$sip"
[ -s "$media" ] || "$mk" --packets "$packets" --sip-calls "$calls" --no-sip 1 --payload 160 --out "$media"
cat "$plain" "$sip" "$media" >/dev/null

# best CPU seconds (user + system) of ROUNDS runs of: $1 inspect $2
best() {
  local b=999999 t
  for _ in $(seq "$rounds"); do
    t=$( { TIMEFORMAT='%U %S'; time "$1" inspect "$2" --output json >/dev/null 2>/dev/null; } 2>&1 | awk '{print $1 + $2}')
    b=$(awk -v a="$b" -v c="$t" 'BEGIN { print (c < a) ? c : a }')
  done
  echo "$b"
}

n_plain=$("$bin" inspect "$plain" --output json | sed -n 's/.*"total_packets": \([0-9]*\).*/\1/p' | head -1)
n_sip=$("$bin" inspect "$sip" --output json | sed -n 's/.*"total_packets": \([0-9]*\).*/\1/p' | head -1)
calls_seen=$("$bin" inspect "$sip" --output json | grep -c '"call_id"' || true)

t_plain=$(best "$bin" "$plain")
t_sip=$(best "$bin" "$sip")
n_media=$("$bin" inspect "$media" --output json | sed -n 's/.*"total_packets": \([0-9]*\).*/\1/p' | head -1)
t_media=$(best "$bin" "$media")
echo "plain RTP: $n_plain packets, ${t_plain}s CPU, $(awk -v n="$n_plain" -v t="$t_plain" 'BEGIN { printf "%.2f", n / t / 1e6 }') M packets/s"
echo "SIP-heavy: $n_sip packets, $calls_seen calls, ${t_sip}s CPU, $(awk -v n="$n_sip" -v t="$t_sip" 'BEGIN { printf "%.2f", n / t / 1e6 }') M packets/s"
echo "same media without SIP: $n_media packets, ${t_media}s CPU, $(awk -v n="$n_media" -v t="$t_media" 'BEGIN { printf "%.2f", n / t / 1e6 }') M packets/s"
echo "SIP-heavy packet rate / same media without SIP: $(awk -v a="$n_sip" -v b="$t_sip" -v c="$n_media" -v d="$t_media" 'BEGIN { printf "%.2f", (a / b) / (c / d) }')"
echo "SIP-heavy packet rate / plain: $(awk -v a="$n_sip" -v b="$t_sip" -v c="$n_plain" -v d="$t_plain" 'BEGIN { printf "%.2f", (a / b) / (c / d) }') (at least 0.5 wanted)"
if [ -n "${BEFORE:-}" ]; then
  t_before=$(best "$BEFORE" "$plain")
  echo "plain RTP with $BEFORE: ${t_before}s CPU; this build / that: $(awk -v a="$t_plain" -v b="$t_before" 'BEGIN { printf "%.3f", a / b }') (at most 1.05 wanted)"
fi
