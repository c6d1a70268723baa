# Front door of the project. `make run` builds and starts a node with the
# built-in set-up; `make test` builds and runs every test (plain, ASan+UBSan
# and TSan builds, the fuzz corpora and the formatting check) and the Clang
# thread-safety build.
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
CMAKE_FLAGS ?=
PREFIX ?= /usr/local

.PHONY: run build setup-test test unit asan tsan thread-safety format-check fuzz fuzz-corpus bench bench-smoke fleet-smoke fleet-report setup clean
.PHONY: install package check-package demo demo-stop

setup:
	@scripts/setup.sh run

setup-test:
	@scripts/setup.sh test

build: setup
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DDVM_TESTS=OFF -DDVM_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build build/release -j $(JOBS) --target dvm

# Options go in one ARGS; one that holds blanks needs quotes:
# make run ARGS="--port 20301 --id 2".
run: build
	@./build/release/dvm $(ARGS) || { status=$$?; if [ $$status -eq 2 ]; then \
	  echo 'make run: options go in one quoted ARGS, e.g. make run ARGS="--port 20301 --id 2"' >&2; fi; exit $$status; }

unit: setup-test
	cmake -S . -B build/debug -DCMAKE_BUILD_TYPE=Debug -DDVM_WERROR=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build build/debug -j $(JOBS)
	cd build/debug && ctest -j $(JOBS) --output-on-failure

asan: setup-test
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DDVM_WERROR=ON -DDVM_SANITIZE=address -DDVM_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest -j $(JOBS) --output-on-failure

tsan: setup-test
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DDVM_WERROR=ON -DDVM_SANITIZE=thread -DDVM_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest -j $(JOBS) --output-on-failure

# Clang's thread-safety analysis over every target: a guarded member used
# without its mutex, or a function called without the lock it REQUIRES,
# fails the build.
thread-safety: setup-test
	CXX=clang++ cmake -S . -B build/thread-safety -DCMAKE_BUILD_TYPE=Debug -DDVM_WERROR=ON -DDVM_THREAD_SAFETY=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build build/thread-safety -j $(JOBS)

format-check: setup-test
	@files=$$(git ls-files '*.h' '*.cc'); \
	  clang-format --dry-run --Werror $$files && echo "formatting: ok"

# Runs every suite below, its output in build/logs/<suite>.log, and prints
# one line per suite and the total; fails when anything failed.
test: setup-test
	@MAKE="$(MAKE)" scripts/test-summary.sh format-check unit asan tsan thread-safety fuzz-corpus

fuzz-build: setup-test
	CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDVM_FUZZ=ON -DDVM_TESTS=OFF -DDVM_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build build/fuzz -j $(JOBS)

# Replays every committed corpus input through its target (no new inputs).
fuzz-corpus: fuzz-build
	@scripts/fuzz.sh replay

# Fuzzes each target for FUZZ_SECONDS on a fresh copy of its corpus.
fuzz: fuzz-build
	@scripts/fuzz.sh run $(FUZZ_SECONDS)

bench: setup-test
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DDVM_TESTS=OFF -DDVM_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build build/bench -j $(JOBS)
	@scripts/bench.sh full

bench-smoke: setup-test
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DDVM_TESTS=OFF -DDVM_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build build/bench -j $(JOBS)
	@scripts/bench.sh smoke

# Installs the release build under PREFIX (default /usr/local), below
# DESTDIR when given: the binary, the systemd unit, the example
# configuration in PREFIX/etc/dvm (/etc/dvm for PREFIX=/usr) and the docs.
install: build
	cmake -S . -B build/release -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	cmake --build build/release -j $(JOBS) --target dvm_packaged_docs
	DESTDIR="$(DESTDIR)" cmake --install build/release

# The Debian package, build/release/dvm_<version>_<arch>.deb.
package:
	@scripts/setup.sh package
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DDVM_TESTS=OFF -DDVM_BENCH=OFF -DCMAKE_INSTALL_PREFIX=/usr $(CMAKE_FLAGS) >/dev/null
	cmake --build build/release -j $(JOBS) --target dvm dvm_packaged_docs
	cd build/release && cpack -G DEB

# Builds the package, unpacks it into a throw-away folder and checks it.
check-package:
	@scripts/check-package.sh

# The three machines of examples/ in a tmux session, one window each.
# DEMO_PORTS="P1 P2 P3" runs the three machines on other ports;
# DVM_DEMO_SESSION=NAME names the tmux session (default dvm-demo).
demo: build
	@scripts/setup.sh demo
	@DEMO_PORTS="$(DEMO_PORTS)" scripts/demo.sh start

demo-stop:
	@scripts/demo.sh stop

# Ten machines in network namespaces for about a minute, with a kill and a
# partition, then fifty on loopback asking nearest first; the fleet's books
# must balance and the faults' alerts fire (needs root; docs/fleet.md).
fleet-smoke: build setup-test
	@scripts/fleet-smoke

# The fleet figures of docs/fleet.md: 50, 200 and 1,000 machines in both
# search modes, without and with faults, one run at a time (about 20 min).
fleet-report: build setup-test
	@scripts/fleet-report --out build/fleet-report --png docs/fleet-latency.png -- --net loopback

clean:
	rm -rf build
