#!/usr/bin/env bash
# Scrape latency of inspect --metrics-listen while other clients hold
# connections: IDLE connections that send nothing and SLOW ones that send
# their request two bytes a second, then one scrape with curl, RUNS times:
#   bash bench/metrics_slow_clients.sh build
# Prints curl's status and total time of each scrape. A scrape that gets no
# answer within LIMIT seconds prints 000.
#
# Environment:
#   BIN    the kvor-rtpdump to measure (default: the build's), e.g. a build of
#          the previous version, for a before/after comparison
#   IDLE   idle connections (default 10)
#   SLOW   connections sending two bytes a second (default 10)
#   RUNS   scrapes, each after the clients have connected anew (default 3)
#   LIMIT  curl's --max-time in seconds (default 150)
set -euo pipefail

build=${1:-build}
bin=${BIN:-$build/kvor-rtpdump}
idle=${IDLE:-10}
slow=${SLOW:-10}
runs=${RUNS:-3}
limit=${LIMIT:-150}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' 2>/dev/null ||
    echo $((20000 + RANDOM % 20000))
}
http=$(free_port)
udp=$(free_port)

"$bin" inspect "udp://127.0.0.1:$udp" --quiet --metrics-listen "127.0.0.1:$http" >/dev/null 2>&1 &
probe=$!
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  kill -INT "$probe" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 100); do
  curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$http/metrics" && break
  sleep 0.1
done

echo "$bin: $idle idle and $slow slow connections, then a scrape"
for run in $(seq "$runs"); do
  pids=()
  for _ in $(seq "$idle"); do
    (exec 3<>"/dev/tcp/127.0.0.1/$http" && exec sleep 300) &
    pids+=($!)
  done
  for _ in $(seq "$slow"); do
    (
      exec 3<>"/dev/tcp/127.0.0.1/$http" || exit 0
      request=$'GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'
      for ((i = 0; i < ${#request}; i += 2)); do
        printf '%s' "${request:i:2}" >&3 2>/dev/null || exit 0
        sleep 1
      done
      exec sleep 300
    ) &
    pids+=($!)
  done
  sleep 0.5
  printf 'run %d: ' "$run"
  curl -s -o /dev/null -w 'status %{http_code}, %{time_total} s\n' --max-time "$limit" \
    "http://127.0.0.1:$http/metrics" || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait "${pids[@]}" 2>/dev/null || true
done
