#!/usr/bin/env bash
# Start-up cost: how long `kvor-rtpdump version`, `--help` and small capture
# runs (the bundled demo's first 20 packets, and all its 893, --quiet) take
# next to a plain C++ hello-world program compiled in this run with the same
# compiler and -O2, measured by hyperfine without a shell (-N):
#   bash bench/start_time.sh build
# The difference between the program's `version` and the hello world is what
# the program pays before doing anything: loading its shared libraries and
# running their initialisers.
#
# Prerequisite: hyperfine (Debian package hyperfine), installed here when it
# is missing and the script runs as root; editcap (with tshark) cuts the
# 20-packet capture, and that run is left out without it. The machine may be
# shared: compare the Min column, and run again when the hello world's mean is
# far above its minimum.
#
# Environment:
#   BIN   the kvor-rtpdump to measure (default: the build's), e.g. a build of
#         the previous version, for a before/after comparison
#   CXX   the compiler of the hello world (default g++)
#   RUNS  runs of each command (default 300)
set -euo pipefail

build=${1:-build}
bin=${BIN:-$build/kvor-rtpdump}
cxx=${CXX:-g++}
runs=${RUNS:-300}
here=$(cd "$(dirname "$0")/.." && pwd)

if ! command -v hyperfine >/dev/null; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq hyperfine >/dev/null
  else
    echo "bench/start_time.sh: hyperfine is missing; run as root: apt-get install -y hyperfine" >&2
    exit 1
  fi
fi
if [ ! -x "$bin" ]; then
  echo "bench/start_time.sh: $bin not found; build kvor-rtpdump first" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/hello.cpp" <<'EOF'
#include <iostream>
int main() { std::cout << "hello\n"; }
EOF
"$cxx" -std=c++23 -O2 -o "$work/hello" "$work/hello.cpp"
small=()
if command -v editcap >/dev/null; then
  editcap -r "$here/examples/demo.pcap" "$work/first20.pcap" 1-20
  small=(-n "inspect first 20 packets --quiet" "$bin inspect $work/first20.pcap --quiet")
fi

echo "shared libraries of $bin:"
ldd "$bin" | awk '{print "  " $1}'
echo

hyperfine -N --warmup 30 --runs "$runs" --export-markdown "$work/table.md" \
  -n "hello world (C++)" "$work/hello" \
  -n "kvor-rtpdump version" "$bin version" \
  -n "kvor-rtpdump --help" "$bin --help" \
  "${small[@]}" \
  -n "inspect demo.pcap --quiet" "$bin inspect $here/examples/demo.pcap --quiet" >/dev/null
cat "$work/table.md"
