# The project's commands. Each installs what is missing first (as root), then builds.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# The device build: armhf (32-bit ARM hard-float) or arm64.
ARCH ?= armhf

.PHONY: all deps build check bench cross-deps cross-check size clean

all: build

deps:
	@tools/install-deps.sh

build: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

check: build
	ctest --preset dev -j $(JOBS)

bench: deps
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	build/bench/bench/wsuh_bench

cross-deps:
	@tools/install-cross-deps.sh $(ARCH)

# Cross-builds the library, the host stand-in and the tests, and runs the tests under qemu-user.
cross-check: cross-deps
	cmake --preset cross-$(ARCH)
	cmake --build --preset cross-$(ARCH) -j $(JOBS)
	ctest --preset cross-$(ARCH) -j $(JOBS)

# The footprint of the library as it ships, natively and on both ARM targets.
SIZE_PRESETS = release release-armhf release-arm64
size: deps
	@tools/install-cross-deps.sh armhf
	@tools/install-cross-deps.sh arm64
	@for preset in $(SIZE_PRESETS); do \
	  cmake --preset $$preset >/dev/null && cmake --build --preset $$preset -j $(JOBS) >/dev/null \
	    || { echo "make size: the $$preset build failed" >&2; exit 1; }; \
	done
	@tools/size-report.sh $(SIZE_PRESETS)

clean:
	rm -rf build
