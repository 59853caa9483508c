# The project's commands. Each installs what is missing first (as root), then builds.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Seconds each fuzz target runs for in `make fuzz`.
FUZZ_SECONDS ?= 60
FUZZ_PACKAGES = clang libclang-rt-14-dev

.PHONY: all deps build demo check check-normal check-asan check-tsan fuzz bench clean
# The suites build and run one after the other; each uses all cores itself.
.NOTPARALLEL:

all: build

deps:
	@tools/install-deps.sh

build: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

# The sandbox's guided walk on a fresh temporary device; builds only what it needs.
demo: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS) --target wsuh
	build/dev/tools/wsuh/wsuh demo

# The test suite as built for development, then under AddressSanitizer.
check: check-normal check-asan

check-normal: build
	ctest --preset dev -j $(JOBS)

check-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# The concurrency tests under ThreadSanitizer: those labelled "concurrency", and any
# other whose name says it is about concurrency or threads.
check-tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS) -L concurrency
	ctest --preset tsan -j $(JOBS) -LE concurrency -R 'Concurren|Thread' --no-tests=ignore

fuzz:
	@tools/install-deps.sh $(FUZZ_PACKAGES)
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	tools/run-fuzzers.sh build/fuzz $(FUZZ_SECONDS)

bench: deps
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	build/bench/bench/wsuh_bench

clean:
	rm -rf build
