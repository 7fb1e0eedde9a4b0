# Thin wrapper over CMake. `make test` installs what the build needs (Debian
# packages, as root), configures, builds and runs the whole suite.
BUILD ?= build
ASAN_BUILD ?= build-asan
DEMO_BUILD ?= build-demo
JOBS ?= $(shell nproc)
# make install: where (PREFIX) and under which staging root (DESTDIR).
PREFIX ?= /usr/local
DESTDIR ?=
CMAKE_FLAGS ?=

# Packages the build and the tests need (see README, Dependencies).
DEB_PACKAGES = cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev \
  libcli11-dev libpcap-dev nlohmann-json3-dev iproute2 util-linux tmux ffmpeg tshark tcpdump \
  prometheus chromium curl man-db bash-completion jq faketime sip-tester
# What the program alone needs (make demo).
DEMO_PACKAGES = cmake g++ make libcli11-dev libpcap-dev
# The thresholds the demo gates on: average loss (%) and average jitter (ms).
DEMO_LOSS = 2
DEMO_JITTER = 20
FUZZ_PACKAGES = clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev nlohmann-json3-dev

.PHONY: all deps fuzz-deps configure build install test test-sanitize demo demo-capture report-picture bench fuzz clean format

all: build

deps:
	@missing=$$(for p in $(DEB_PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:" $$missing; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null || exit 1; \
	  else \
	    echo "missing build dependencies; run as root:"; \
	    echo "  apt-get install -y $$missing"; exit 1; \
	  fi; \
	fi

fuzz-deps:
	@$(MAKE) --no-print-directory deps DEB_PACKAGES="$(FUZZ_PACKAGES)"

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null

build: configure
	cmake --build $(BUILD) -j$(JOBS)

# The program, its manual page and its bash and zsh completions under
# $(DESTDIR)$(PREFIX): bin/, share/man/man1/, share/bash-completion/completions/,
# share/zsh/site-functions/. Builds only what it installs.
install: configure
	cmake --build $(BUILD) -j$(JOBS) --target kvor-rtpdump kvor-docs
	DESTDIR="$(if $(DESTDIR),$(abspath $(DESTDIR)))" cmake --install $(BUILD) --prefix $(PREFIX)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

test-sanitize: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKVOR_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j$(JOBS)

# The final report of the bundled capture (three streams with some loss,
# reordering and jitter), gated by thresholds it meets: exits 0. Builds the
# program alone, in a folder of its own, without the test suite.
demo:
	@$(MAKE) --no-print-directory deps DEB_PACKAGES="$(DEMO_PACKAGES)"
	@echo "Building kvor-rtpdump in $(DEMO_BUILD)/ (the build's output: $(DEMO_BUILD)/build.log)"
	@mkdir -p $(DEMO_BUILD)
	@{ cmake -S . -B $(DEMO_BUILD) -DCMAKE_BUILD_TYPE=Release -DKVOR_TESTS=OFF $(CMAKE_FLAGS) && \
	  MAKEFLAGS= cmake --build $(DEMO_BUILD) -j$(JOBS) --target kvor-rtpdump; } >$(DEMO_BUILD)/build.log 2>&1 || \
	  { cat $(DEMO_BUILD)/build.log; exit 1; }
	@echo "Running: $(DEMO_BUILD)/kvor-rtpdump inspect examples/demo.pcap --quiet --error-threshold $(DEMO_LOSS) --jitter-threshold $(DEMO_JITTER)"
	@$(DEMO_BUILD)/kvor-rtpdump inspect examples/demo.pcap --quiet \
	  --error-threshold $(DEMO_LOSS) --jitter-threshold $(DEMO_JITTER); rc=$$?; \
	echo; \
	echo "Thresholds checked: average loss at most $(DEMO_LOSS)% (--error-threshold $(DEMO_LOSS)),"; \
	echo "average jitter at most $(DEMO_JITTER) ms (--jitter-threshold $(DEMO_JITTER))."; \
	if [ $$rc -eq 0 ]; then echo "Result: passed (exit code 0)."; \
	else echo "Result: failed (exit code $$rc; see the Exit condition line above)."; fi; \
	exit $$rc

# Regenerates examples/demo.pcap (the same bytes on every run).
demo-capture: configure
	cmake --build $(BUILD) --target make_demo -j$(JOBS)
	./$(BUILD)/make_demo examples/demo.pcap

# The README's picture of the HTML report: the bundled demo's page as
# headless Chromium draws it (the top of the page: summary, overview and the
# first stream), written to docs/report.png.
REPORT_PNG = docs/report.png
report-picture: configure
	cmake --build $(BUILD) --target kvor-rtpdump -j$(JOBS)
	@tmp=$$(mktemp -d) && trap 'rm -rf "$$tmp"' EXIT && \
	  ./$(BUILD)/kvor-rtpdump inspect examples/demo.pcap --quiet --no-ansi --html "$$tmp/demo.html" >/dev/null && \
	  TZ=UTC chromium --headless --no-sandbox --disable-gpu --disable-dev-shm-usage --no-first-run \
	    --hide-scrollbars --force-color-profile=srgb --user-data-dir="$$tmp/profile" --window-size=1100,1900 \
	    --screenshot="$$tmp/report.png" "file://$$tmp/demo.html" 2>/dev/null && \
	  mkdir -p docs && ffmpeg -loglevel error -y -i "$$tmp/report.png" -vf scale=880:-1 -pix_fmt rgb24 $(REPORT_PNG) && \
	  echo "wrote $(REPORT_PNG) ($$(stat -c %s $(REPORT_PNG)) bytes)"

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKVOR_BENCH=ON -DKVOR_TESTS=OFF >/dev/null
	cmake --build build-bench -j$(JOBS)
	bash bench/run.sh build-bench

fuzz: fuzz-deps
	bash fuzz/run.sh $(FUZZ_RUNS)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(DEMO_BUILD) build-bench build-fuzz
