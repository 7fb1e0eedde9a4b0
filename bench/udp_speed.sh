#!/usr/bin/env bash
# Live UDP intake: the highest rate each receiving mode holds without a
# kernel drop, one stream of 200-byte payloads on loopback for SECONDS
# (default 10), sent by udp_flood (sendmmsg, paced):
#   bash bench/udp_speed.sh build-bench [RATE...]
# Each mode runs at each RATE (default 200000 300000 400000 500000); the
# drops are the socket's RcvbufErrors in /proc/net/snmp over the run, and
# "peak" is the receiver's peak resident memory (VmHWM). As root the whole
# run happens in a private network namespace (unshare -n), so that other
# traffic of the host does not count.
#
# The machine may be shared: each run waits (up to a minute) until the CPUs
# are idle, and "others" is the user CPU time that neither the receiver nor
# the sender took during the run, in percent of one CPU. A run with others
# above a few percent was disturbed: run it again (RUNS=3, take the best).
#
# Environment:
#   BUFFER   --buffer-size (default: the program's default)
#   SSRCS    spreads the packets over that many streams round robin (default 1)
#   EXTRA    more flags for the inspect runs, e.g. "--max-streams 100000"
#   MODES    the modes to run, of: json quiet dashboard pipe record
#            record-rotate (default: all but record-rotate)
#   RUNS     runs of each mode at each rate (default 1); each is printed
#   BIN      the kvor-rtpdump to measure (default: the build's), e.g. a build
#            of the previous version, for a before/after comparison
#
# record writes its three files into OUT: about 280 MB/s at 400,000
# datagrams/s. record-rotate starts new files every second (--rotate 1s) and
# deletes the completed ones as it goes, so a long run reuses the same memory:
# on a VM whose fresh memory gets slow after a few GB (seen here: writes to
# tmpfs take ten times as long past about 2.3 GB), that measures the recorder
# rather than the host.
#   OUT      folder for record's files (default a fresh one in /dev/shm,
#            removed at the end)
set -euo pipefail

build=${1:-build-bench}
shift || true
rates=("$@")
[ ${#rates[@]} -gt 0 ] || rates=(200000 300000 400000 500000)
bin=$(realpath "${BIN:-$build/kvor-rtpdump}")
flood=$(realpath "$build/udp_flood")
seconds=${SECONDS_PER_RUN:-10}
ssrcs=${SSRCS:-1}
buffer=${BUFFER:-}
extra=${EXTRA:-}
modes=${MODES:-json quiet dashboard pipe record}
runs=${RUNS:-1}
port=${PORT:-25004}

if [ "${KVOR_IN_NETNS:-}" != 1 ] && [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  exec env KVOR_IN_NETNS=1 unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$build" "${rates[@]}"
fi

if [ -n "${OUT:-}" ]; then
  out=$OUT
  mkdir -p "$out"
else
  out=$(mktemp -d "$([ -d /dev/shm ] && echo /dev/shm || echo /tmp)/kvor-udp-speed.XXXXXX")
  trap 'rm -rf "$out"' EXIT
fi

drops() { awk '/^Udp:/ && $2 ~ /^[0-9]/ {print $6}' /proc/net/snmp; }
bufflag=()
[ -n "$buffer" ] && bufflag=(--buffer-size "$buffer")
# shellcheck disable=SC2206 # EXTRA is split into flags on purpose
extraflag=($extra)

# The kvor-rtpdump process among pid and its descendants (script(1) runs
# the dashboard under a shell).
receiver() {
  local p=$1 c
  while :; do
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = kvor-rtpdump ] && { echo "$p"; return; }
    c=$(cat /proc/"$p"/task/*/children 2>/dev/null | awk '{print $1; exit}')
    [ -n "$c" ] || return 0
    p=$c
  done
}

# User and idle CPU time of the machine, in clock ticks.
cpu_user() { awk '/^cpu / {print $2 + $3}' /proc/stat; }
cpu_idle() { awk '/^cpu / {print $5 + $6}' /proc/stat; }
proc_user() { awk '{print $14}' "/proc/$1/stat" 2>/dev/null || echo 0; }
hz=$(getconf CLK_TCK)
ncpu=$(nproc)

# Waits until the CPUs are at least 95 % idle over half a second, for at most
# a minute.
wait_idle() {
  local i0 i1
  for _ in $(seq 120); do
    i0=$(cpu_idle)
    sleep 0.5
    i1=$(cpu_idle)
    [ $(((i1 - i0) * 100)) -ge $((hz * ncpu * 95 / 2)) ] && return
  done
  return 0  # busy all along: run anyway, "others" tells
}

# mode name, then the receiving command; the receiver runs seconds + 5.
run() {
  local name=$1 rate=$2
  shift 2
  local before after sent achieved out peak=? rp u0 u1 r0 r1 fu others
  wait_idle
  before=$(drops)
  "$@" >/dev/null 2>&1 &
  local pid=$! cleaner=
  if [ -n "${clean_dir:-}" ]; then
    # Every completed rotated file goes; the newest of each kind stays.
    (while kill -0 "$pid" 2>/dev/null; do
      for ext in pcapng rtpdump jsonl; do
        find "$clean_dir" -name "*.$ext" | sort | head -n -1 | xargs -r rm -f
      done
      sleep 0.3
    done) &
    cleaner=$!
  fi
  sleep 0.7
  rp=$(receiver "$pid")
  u0=$(cpu_user)
  r0=$(proc_user "${rp:-$pid}")
  out=$("$flood" "$port" "$rate" "$seconds" "$ssrcs")
  u1=$(cpu_user)
  r1=$(proc_user "${rp:-$pid}")
  sent=${out%% *}
  achieved=$(sed -n 's/.*(\([0-9]*\)\/s).*/\1/p' <<<"$out")
  fu=$(sed -n 's/.*user \([0-9]*\) ms.*/\1/p' <<<"$out")
  others=$(((u1 - u0 - (r1 - r0)) * 1000 / hz - fu))
  others=$((others < 0 ? 0 : others * 100 / (seconds * 1000)))
  sleep 0.3
  [ -n "$rp" ] && peak=$(awk '/^VmHWM/ {printf "%.0f MB", $2 / 1024}' "/proc/$rp/status" 2>/dev/null || echo ?)
  kill -INT "${rp:-$pid}" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ -n "$cleaner" ] && { kill "$cleaner" 2>/dev/null; wait "$cleaner" 2>/dev/null || true; }
  after=$(drops)
  printf '%-30s %7d/s (sent %7d/s)  sent %8d  kernel drops %7d  peak %6s  others %3d%%  %s\n' "$name" "$rate" \
    "$achieved" "$sent" $((after - before)) "$peak" "$others" \
    "$([ $((after - before)) = 0 ] && echo held || echo DROPPED)"
}

has() { [[ " $modes " == *" $1 "* ]]; }

echo "flood of 200-byte payloads, ${seconds}s per run, ${ssrcs} SSRC(s), buffer ${buffer:-default}${extra:+, inspect $extra}"
for rate in "${rates[@]}"; do
  d=$((seconds + 5))
  src="udp://127.0.0.1:$port"
  for ((i = 0; i < runs; i++)); do
    if has json; then
      run "inspect --output json" "$rate" "$bin" inspect "$src" --output json --duration "${d}s" \
        "${bufflag[@]}" "${extraflag[@]}"
    fi
    if has quiet; then
      run "inspect --quiet" "$rate" "$bin" inspect "$src" --quiet --duration "${d}s" "${bufflag[@]}" \
        "${extraflag[@]}"
    fi
    if has dashboard && command -v script >/dev/null; then
      run "inspect (dashboard, pty)" "$rate" script -qfc \
        "$bin inspect $src --duration ${d}s ${bufflag[*]} ${extraflag[*]}" /dev/null
    fi
    if has pipe; then
      run "pipe > /dev/null" "$rate" "$bin" pipe "$src" "${bufflag[@]}"
    fi
    if has record; then
      rm -f "$out"/rec*
      run "record (pcapng+rtpdump+jsonl)" "$rate" "$bin" record "$src" --duration "${d}s" "${bufflag[@]}" \
        --output-pcap "$out/rec.pcapng" --output-rtpdump "$out/rec.rtpdump" --output-jsonl "$out/rec.jsonl"
    fi
    if has record-rotate; then
      rm -f "$out"/rec*
      clean_dir=$out run "record, rotated every 1s" "$rate" "$bin" record "$src" --duration "${d}s" \
        "${bufflag[@]}" --rotate 1s --output-pcap "$out/rec.pcapng" --output-rtpdump "$out/rec.rtpdump" \
        --output-jsonl "$out/rec.jsonl"
    fi
  done
done
