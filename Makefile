# The two everyday commands: `make demo` runs the program, `make test` builds and passes all tests.
# Both install missing Debian packages first (scripts/install-deps).

JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: all deps test demo bench fuzz build install build-time check-standalone clean

all: build

deps:
	@bash scripts/install-deps

# Line tables only (-g1): sanitizer reports keep their file and line, and the build takes about
# 13 GB of disk where full debug information in every statically linked test program took 24.
# No optimisation (-O0): the sanitizers check the same, and g++ compiles the coroutine-heavy
# network code two to three times faster than at -O1.
# Unity batches (OVLA_UNITY) halve a clean build; the format and layer checks, after their own tests
# (scripts/tests), come first as they take seconds.
test: deps
	for t in scripts/tests/*-test; do bash "$$t" || exit 1; done
	bash scripts/check-format
	bash scripts/check-layers
	cmake -S . -B build/test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
	  -DOVLA_SANITIZE=ON -DOVLA_TESTS=ON -DOVLA_UNITY=ON -DOVLA_COMPONENTS=""
	cmake --build build/test -j $(JOBS)
	bash scripts/run-tests build/test $(JOBS)

# The program alone (the fuzz drivers are built by `make test`), optimised with full debugging
# information, in unity batches as the test build is: file by file, its 535 steps took 68
# step-minutes. scripts/check-standalone checks that each file compiles on its own.
build: deps
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVLA_TESTS=OFF -DOVLA_COMPONENTS="" \
	  -DOVLA_UNITY=ON
	cmake --build build/release -j $(JOBS) --target ovla

demo: build
	build/release/main/ovla demo

# The program alone, as $(PREFIX)/bin/ovla; nothing else is installed.
PREFIX ?= $(HOME)/.local
install: build
	install -D -m 0755 build/release/main/ovla $(PREFIX)/bin/ovla

bench: deps
	cmake -S . -B build/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DOVLA_TESTS=OFF -DOVLA_BENCH=ON -DOVLA_COMPONENTS=""
	cmake --build build/bench -j $(JOBS)
	@for b in build/bench/benchmarks/*; do [ -x "$$b" ] && echo "== $$b" && "$$b"; done; true

# Each fuzz driver for FUZZ_SECONDS, coverage-guided, keeping what it finds in build/fuzz/corpus.
FUZZ_SECONDS ?= 60
fuzz: deps
	cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
	  -DOVLA_SANITIZE=ON -DOVLA_TESTS=OFF -DOVLA_FUZZ_COVERAGE=ON -DOVLA_COMPONENTS=""
	cmake --build build/fuzz -j $(JOBS) --target ovla_fuzz_drivers
	@for f in build/fuzz/fuzzers/fuzz_*; do \
	  echo "== $$f"; "$$f" --seconds $(FUZZ_SECONDS) --seed $$(date +%s) --corpus build/fuzz/corpus/$$(basename $$f) || exit 1; \
	done

# The step-minutes of a build folder's last build and its ten slowest steps: make build-time
# (the program's build) or make build-time BUILD_DIR=build/test.
BUILD_DIR ?= build/release
build-time:
	@bash scripts/build-time $(BUILD_DIR)

# Each of the program's files compiled on its own, syntax only (what the batched builds can hide).
check-standalone: deps
	bash scripts/check-standalone build/standalone $(JOBS)

clean:
	rm -rf build
