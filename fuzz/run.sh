#!/usr/bin/env bash
# Builds every fuzz/*_fuzz.cpp with clang-16, libFuzzer and the address and
# undefined-behaviour sanitizers into build-fuzz/, then runs each target for a
# bounded number of inputs:
#
#   bash fuzz/run.sh [runs]        (default 20000 runs per target)
#
# A target stops after FUZZ_MAX_SECONDS (default 30) even before its runs are
# done, so a bounded run stays within a few minutes whatever the machine's
# load (the standard-input and read-ahead targets hand over between threads
# and wait, far slower per input than the parsers).
#
# Each target links all sources of src/core, src/log, src/rtp,
# src/signalling, src/capture, src/pipeline, src/output, src/reorder and
# src/export, and the stream accounting and flag parsers
# (src/analyze/tracker.cpp with the stream clocks and voice quality it uses,
# src/cli/flags.cpp): the layers below the commands
# that need no library beyond the standard one and libpcap (interface capture
# and capture filters live in src/capture).
# Seeds come from tests/corpus/<target>/ (target = file name without _fuzz);
# inputs the fuzzer finds go to build-fuzz/corpus/<target>/, crashes to
# build-fuzz/artifacts/<target>/. Keep a crash as a regression file in
# tests/corpus/<target>/, named for what broke.
set -euo pipefail

runs=${1:-20000}
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build-fuzz
cxx=${FUZZ_CXX:-clang++-16}
jobs=${FUZZ_JOBS:-2}
maxSeconds=${FUZZ_MAX_SECONDS:-30}

if ! command -v "$cxx" >/dev/null; then
  echo "fuzz/run.sh: $cxx not found; install clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev" >&2
  exit 1
fi
mkdir -p "$out"

# A generated makefile, so objects are rebuilt only when a source or a header
# they include changed (-MMD dependency files).
cat >"$out/Makefile" <<MAKE
CXX := $cxx
ROOT := $root
CXXFLAGS := -std=c++2b -stdlib=libc++ -O1 -g -fno-omit-frame-pointer \\
  -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined \\
  -Wall -Wextra -I\$(ROOT)/src
# The libFuzzer runtime is built against libstdc++, which the driver adds;
# the code under test uses libc++, named explicitly.
LDFLAGS := -fsanitize=fuzzer,address,undefined
LIBS := -lc++ -lc++abi -lpcap

SRCS := \$(wildcard \$(ROOT)/src/core/*.cpp \$(ROOT)/src/log/*.cpp \$(ROOT)/src/rtp/*.cpp \$(ROOT)/src/signalling/*.cpp \
  \$(ROOT)/src/capture/*.cpp \$(ROOT)/src/pipeline/*.cpp \$(ROOT)/src/output/*.cpp \$(ROOT)/src/reorder/*.cpp \
  \$(ROOT)/src/export/*.cpp) \$(ROOT)/src/analyze/tracker.cpp \$(ROOT)/src/analyze/clock.cpp \
  \$(ROOT)/src/analyze/quality.cpp \$(ROOT)/src/cli/flags.cpp
OBJS := \$(patsubst \$(ROOT)/src/%.cpp,obj/%.o,\$(SRCS))
TARGETS := \$(patsubst \$(ROOT)/fuzz/%.cpp,%,\$(wildcard \$(ROOT)/fuzz/*_fuzz.cpp))

all: \$(TARGETS)

# Objects are kept between runs, not removed as intermediates.
.SECONDARY:

obj/%.o: \$(ROOT)/src/%.cpp
	@mkdir -p \$(dir \$@)
	\$(CXX) \$(CXXFLAGS) -MMD -MP -c \$< -o \$@

obj/fuzz/%.o: \$(ROOT)/fuzz/%.cpp
	@mkdir -p \$(dir \$@)
	\$(CXX) \$(CXXFLAGS) -MMD -MP -c \$< -o \$@

%_fuzz: obj/fuzz/%_fuzz.o \$(OBJS)
	\$(CXX) \$(LDFLAGS) \$^ -o \$@ \$(LIBS)

-include \$(OBJS:.o=.d) \$(patsubst %,obj/fuzz/%.d,\$(TARGETS))
MAKE

make -C "$out" -j"$jobs" --no-print-directory

status=0
for src in "$root"/fuzz/*_fuzz.cpp; do
  target=$(basename "$src" .cpp)
  name=${target%_fuzz}
  seeds=$root/tests/corpus/$name
  work=$out/corpus/$name
  artifacts=$out/artifacts/$name/
  mkdir -p "$seeds" "$work" "$artifacts"
  # The readers of whole capture files start from the capture corpora too,
  # and take inputs of 8 KiB at most: their small blocks and pieces reach
  # every path, and each block or piece costs a hand-over between threads or
  # a wait.
  extra=()
  maxLen=65536
  case $name in
    readahead|stdin)
      extra=("$root/tests/corpus/pcap" "$root/tests/corpus/rtpdump")
      maxLen=8192
      ;;
  esac
  echo "== $target: $runs runs, seeds from tests/corpus/$name"
  if ! "$out/$target" -runs="$runs" -max_total_time="$maxSeconds" -max_len="$maxLen" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts" "$work" "$seeds" "${extra[@]}" 2>"$out/$target.log"; then
    echo "$target FAILED; see $out/$target.log and $artifacts" >&2
    tail -n 40 "$out/$target.log" >&2
    status=1
  else
    tail -n 2 "$out/$target.log"
  fi
done
exit $status
