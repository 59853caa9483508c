# The project's commands. Each installs what is missing first (as root), then builds.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build check bench clean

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

clean:
	rm -rf build
