# SPDX-License-Identifier: MIT
# The project's commands. Each installs what is missing first (as root), then builds.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# `make fuzz`: each target runs FUZZ_SECONDS (60, or no limit once FUZZ_RUNS is given), or
# until FUZZ_RUNS executions in all, in FUZZ_JOBS parallel processes; e.g.
# make fuzz FUZZ_RUNS=10000000 FUZZ_JOBS=8. FUZZ_TARGETS="users_file base64" picks targets.
FUZZ_RUNS ?= 0
FUZZ_SECONDS ?= $(if $(filter-out 0,$(FUZZ_RUNS)),0,60)
FUZZ_JOBS ?= 1
FUZZ_PACKAGES = clang libclang-rt-14-dev
# The device build: armhf (32-bit ARM hard-float) or arm64.
ARCH ?= armhf

# The builds' own makes print no "Entering directory" lines.
MAKEFLAGS += --no-print-directory

.PHONY: all deps build release demo check check-normal check-asan check-tsan fuzz bench bench-host cross-deps cross-check \
	size e2e check-unprivileged e2e-attacks e2e-soak sample-policy deb deb-buildd deb-reproducible deb-check autopkgtest source-dfsg sysroot-check \
	abi-check abi-baseline lint docs hardening-check clean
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
	@mkdir -p build && echo "make demo: building the sandbox (the build's output: build/demo-build.log)"
	@{ cmake --preset dev && cmake --build --preset dev -j $(JOBS) --target wsuh; } \
	  >build/demo-build.log 2>&1 || { tail -n 30 build/demo-build.log; exit 1; }
	build/dev/tools/wsuh/wsuh demo

# Configures and builds the preset $(1) with the output in build/$(1)-build.log, which is
# shown whole when the build fails (as make demo does).
define quiet_build
	@mkdir -p build && echo "make $@: building the $(1) preset (the build's output: build/$(1)-build.log)"
	@{ cmake --preset $(1) && cmake --build --preset $(1) -j $(JOBS); } >build/$(1)-build.log 2>&1 || \
	  { cat build/$(1)-build.log; echo "make $@: the $(1) build failed; its output is above" >&2; exit 1; }
endef

# Runs the tests of the preset $(1) (more ctest arguments in $(2)), then names each test
# that was skipped with its reason.
define run_tests
	echo "ctest --preset $(1) -j $(JOBS) $(2)"; ctest --preset $(1) -j $(JOBS) $(2); status=$$?; \
	  tools/skipped-tests.sh build/$(1)/junit.xml; exit $$status
endef

# The test suite as built for development, then under AddressSanitizer (without the
# tests labelled slow: see the README).
check: check-normal check-asan

check-normal: deps
	$(call quiet_build,dev)
	@$(call run_tests,dev)

check-asan: deps
	$(call quiet_build,asan)
	@$(call run_tests,asan)

# The concurrency tests under ThreadSanitizer: those labelled "concurrency", every test
# that runs threads against the library's locks (wsuh_add_tests ... LABELS concurrency, or
# CONCURRENCY_TESTS for some tests of a suite), the ONVIF host's among them (it serves on
# threads of its own), so its packages come first.
check-tsan: deps
	@tools/install-deps.sh $(E2E_PACKAGES)
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	@$(call run_tests,tsan,-L concurrency)

# The crash explorer: every state a power cut may leave during each operation that writes
# the library's files, within the bound of tests/crash/crash_states.h; a table at the end.
# Started as the suite's programs are (tests/support/isolated.sh).
.PHONY: crash-check
crash-check: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS) --target wsuh-crash-explorer
	tests/support/isolated.sh build/dev/tests/crash/wsuh-crash-explorer

fuzz:
	@tools/install-deps.sh $(FUZZ_PACKAGES)
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	FUZZ_TARGETS="$(FUZZ_TARGETS)" tools/run-fuzzers.sh build/fuzz $(FUZZ_SECONDS) $(FUZZ_RUNS) $(FUZZ_JOBS)

bench: deps
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	build/bench/bench/wsuh_bench
	build/bench/bench/sample_host_bench
	test ! -x build/bench/bench/onvif_host_bench || build/bench/bench/onvif_host_bench
	test ! -x build/bench/bench/onvif_host_steps_bench || build/bench/bench/onvif_host_steps_bench
	build/bench/bench/wsuh_command_bench

# The ONVIF host under load against bare servers answering the same bytes: ratios of
# medians in one run (bench/onvif_host_load.cpp). Long, and it needs cores of its own:
# not in CI. BENCH_HOST_ARGS="--turns 7 --host-cpus 2,3,4,5 --load-cpus 8,9,10,11,12,13".
BENCH_HOST_ARGS ?=
bench-host: deps
	@tools/install-deps.sh $(E2E_PACKAGES) libsoup-3.0-dev
	cmake --preset bench -DWSUH_BUILD_ONVIF_HOST=ON
	cmake --build --preset bench -j $(JOBS) --target onvif_host_load http-load
	build/bench/bench/onvif_host_load $(BENCH_HOST_ARGS)

# The release build as it ships (hardened, with debug information until install strips it).
release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) >/dev/null

# The ABI guard: the release build's libraries against the baseline in abi/ (libabigail);
# any change fails. An intended one updates the baseline in the same commit with
# `make abi-baseline` (README.md, "Changing the ABI").
abi-check: release
	@tools/install-deps.sh abigail-tools
	@tools/abi-check.sh build/release

abi-baseline: release
	@tools/install-deps.sh abigail-tools
	@tools/abi-check.sh --update build/release

# The API reference of the public headers (Doxygen; a warning fails): HTML in
# build/docs/docs/api/html, section-3 manual pages in build/docs/docs/api/man.
docs:
	@tools/install-deps.sh doxygen
	@cmake --preset docs >/dev/null
	@cmake --build --preset docs --target docs
	@echo "make docs: build/docs/docs/api/html/index.html"

# Static analysis as a gate: clang-tidy (.clang-tidy) and cppcheck over the library, the
# sample host and the tools (onvif-host among them); any finding fails.
lint:
	@tools/install-deps.sh clang-tidy cppcheck $(E2E_PACKAGES)
	@cmake --preset lint -DWSUH_BUILD_ONVIF_HOST=ON >/dev/null
	@tools/lint.sh $(JOBS)

cross-deps:
	@tools/install-cross-deps.sh $(ARCH)

# Cross-builds the library, the host stand-in and the tests, and runs the tests under qemu-user.
cross-check: cross-deps
	cmake --preset cross-$(ARCH)
	cmake --build --preset cross-$(ARCH) -j $(JOBS)
	@$(call run_tests,cross-$(ARCH))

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

# A real ONVIF client (the npm package onvif, pinned in tests/e2e/package-lock.json)
# against tools/onvif-host on a fresh sample device, with a private bus and userdist-sim.
# The host's tests (the scans of its memory among them) and the client's run where the
# machine's device files are out of reach (tests/support/isolated.sh), as the suite does.
E2E_PACKAGES = libmicrohttpd-dev libxml2-dev libjpeg-dev

e2e:
	@tools/install-deps.sh $(E2E_PACKAGES) \
	  $$(command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || echo nodejs npm)
	cmake --preset dev -DWSUH_BUILD_ONVIF_HOST=ON
	cmake --build --preset dev -j $(JOBS) --target onvif-host userdist-sim wsuh wsuh-private-bus \
	  wsuh_onvif_host_tests wsuh_onvif_host_secrets_tests
	tests/support/isolated.sh build/dev/tests/onvif-host/wsuh_onvif_host_tests --gtest_brief=1
	G_SLICE=always-malloc tests/support/isolated.sh build/dev/tests/onvif-host/wsuh_onvif_host_secrets_tests \
	  --gtest_brief=1
	cd tests/e2e && npm ci --no-audit --no-fund
	cd tests/e2e && WSUH_BUILD_DIR=$(CURDIR)/build/dev ../support/isolated.sh npm test

# The ONVIF host's tests and the real client's as a user without privileges, as a package
# build daemon runs them: the host then runs on its device trees in a user namespace of its
# own, so the machine must give such users user namespaces (a chroot gives none). As root
# that user is UNPRIVILEGED_USER, made when missing (tools/as-unprivileged-user.sh);
# the clone and its build must be readable by it (tools/within-reach.sh brings a clone
# under /root within its reach). What they write (the client's log of the
# host) goes to build/unprivileged.
UNPRIVILEGED_USER ?= wsuh-tests
HOST_TEST_PROGRAMS = wsuh_onvif_host_tests wsuh_onvif_host_secrets_tests \
  wsuh_onvif_host_process_tests wsuh_onvif_host_replay_cache_tests
check-unprivileged:
	@tools/install-deps.sh $(E2E_PACKAGES) \
	  $$(command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || echo nodejs npm)
	cmake --preset dev -DWSUH_BUILD_ONVIF_HOST=ON
	cmake --build --preset dev -j $(JOBS) --target onvif-host userdist-sim wsuh wsuh-private-bus \
	  $(HOST_TEST_PROGRAMS)
	cd tests/e2e && npm ci --no-audit --no-fund
	tools/as-unprivileged-user.sh $(UNPRIVILEGED_USER) build/unprivileged sh -ec '\
	  unshare --user true 2>/dev/null || { echo "make $@: $$(id -un) may make no user namespace" \
	    "here (in a chroot, or with them turned off), which the host needs on a device tree" >&2; exit 1; }; \
	  for program in $(HOST_TEST_PROGRAMS); do \
	    echo "$$program as $$(id -un)"; \
	    G_SLICE=always-malloc tests/support/isolated.sh build/dev/tests/onvif-host/$$program --gtest_brief=1; \
	  done; \
	  cd tests/e2e && WSUH_BUILD_DIR=$(CURDIR)/build/dev WSUH_E2E_HOST_LOG=$$HOME/e2e-onvif-host.log \
	    ../support/isolated.sh npm test'

# What one attacker's requests cost the host (memory, time), each on a fresh device; a
# table, not a test. ONVIF_HOST=path/to/onvif-host measures another build of the host.
e2e-attacks:
	@tools/install-deps.sh $(E2E_PACKAGES) \
	  $$(command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || echo nodejs npm)
	cmake --preset dev -DWSUH_BUILD_ONVIF_HOST=ON
	cmake --build --preset dev -j $(JOBS) --target onvif-host userdist-sim wsuh wsuh-private-bus
	cd tests/e2e && npm ci --no-audit --no-fund
	cd tests/e2e && WSUH_BUILD_DIR=$(CURDIR)/build/dev $(if $(ONVIF_HOST),WSUH_ONVIF_HOST=$(abspath $(ONVIF_HOST))) \
	  $(if $(ATTACKS),ATTACKS='$(ATTACKS)') node attacks.mjs

# One user's client at 100 token requests a second for SOAK_SECONDS (600) against the host:
# how many were refused, the host's resident set over the run, and what replays inside the
# time window get. A measurement, not a test; ONVIF_HOST as for e2e-attacks.
SOAK_SECONDS ?= 600
e2e-soak:
	@tools/install-deps.sh $(E2E_PACKAGES) \
	  $$(command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || echo nodejs npm)
	cmake --preset dev -DWSUH_BUILD_ONVIF_HOST=ON
	cmake --build --preset dev -j $(JOBS) --target onvif-host userdist-sim wsuh wsuh-private-bus
	cd tests/e2e && npm ci --no-audit --no-fund
	cd tests/e2e && WSUH_BUILD_DIR=$(CURDIR)/build/dev SOAK_SECONDS=$(SOAK_SECONDS) \
	  $(if $(ONVIF_HOST),WSUH_ONVIF_HOST=$(abspath $(ONVIF_HOST))) node soak.mjs

# The sample device's default access policy, made again from the copy of ONVIF's documents
# in tools/sample-policy/onvif; the suite fails while the committed file differs from it.
sample-policy: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS) --target sample-policy
	build/dev/tools/sample-policy/sample-policy tools/sample-policy/onvif \
	  tools/wsuh/device/usr/etc/defaultfiles/access_policy --write

# The release build for ARCH installed into a sysroot (DESTDIR), and the example
# cross-built against it through PKG_CONFIG_SYSROOT_DIR and through the CMake package.
sysroot-check:
	@tools/sysroot-check.sh $(ARCH)

# Debian packages in build/deb/ARCH (dpkg-buildpackage -b, then lintian): natively all
# four; with ARCH=armhf or arm64 on the command line, the library, sample host and
# development packages cross-built.
DEB_ARCH = $(if $(filter command line environment,$(origin ARCH)),$(ARCH))

deb:
	@JOBS=$(JOBS) tools/build-debs.sh $(DEB_ARCH)

# The native packages as a build daemon builds them: as an unprivileged user (as root, the
# user wsuh-build, made on first use), with the test suite on; then lintian and the library
# check, as make deb. CI's package build.
deb-buildd:
	@JOBS=$(JOBS) tools/build-debs.sh --buildd

# Every native package bit for bit the same from two builds in different source
# directories, at different dates, time zones, umasks, locales and job counts; diffoscope
# shows a difference. Two package builds: minutes, so not in CI.
deb-reproducible:
	@JOBS=$(JOBS) tools/reproducible-debs.sh

# hardening-check on the release build's libraries and on everything the native packages
# install; run after make deb (it reads build/deb/ARCH).
hardening-check: release
	@tools/hardening-check.sh

# The source Debian main takes: the tree repacked without debian/copyright's
# Files-Excluded (ONVIF's documents), version +dfsg, and its packages built from it with
# their tests, in build/dfsg. Not in CI.
source-dfsg:
	@JOBS=$(JOBS) tools/source-dfsg.sh

# debian/tests (the development package's README session and example, the tools' smoke
# tests) against make deb's packages, in autopkgtest's unshare runner on a throwaway
# Debian 12 testbed: nothing is installed on this machine. Minutes; not in CI.
autopkgtest:
	@JOBS=$(JOBS) tools/autopkgtest.sh

# Installs the native packages and builds and runs the example against them: for a fresh
# machine (it installs into /usr). It takes the packages make deb built, unless a file of
# the tree is newer; then it builds them first.
deb-check:
	@tools/check-debs.sh

clean:
	rm -rf build
