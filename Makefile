# The two commands: `make run` and `make test`; `make package` builds the
# Debian package into $(BUILD)/.
BUILD ?= build
JOBS ?= $(shell nproc)
# Tests run side by side: each lab suite has namespaces, a HOME and a lock of
# its own, each display its own number, each PostgreSQL its own folder.
TEST_JOBS ?= $(JOBS)

# The compiler cache, one for every checkout and all three builds. Its
# settings live beside it (the user's own ccache configuration is left
# alone); the base folder is this checkout, so a fresh clone anywhere hits
# what another one compiled.
CCACHE_DIR ?= $(HOME)/.cache/veltosend-ccache
CCACHE_MAXSIZE ?= 12G
export CCACHE_DIR
export CCACHE_CONFIGPATH := $(CCACHE_DIR)/ccache.conf
export CCACHE_BASEDIR := $(CURDIR)
LAUNCHER = -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache

# `make test` runs three builds: the normal one (units, the lab suites in
# namespaces, the shell, the browser suites, the package), and the checked
# builds: the unit tests under AddressSanitizer and UBSan together with the
# fuzz targets' timed runs (clang), and the unit tests under ThreadSanitizer.
# The normal build goes first; its tests then run while the checked builds
# compile (at a lower priority) and run theirs. Each part's output is printed
# whole when it ends, and the last line names the parts that failed. The
# checked builds carry neither the desktop shell nor the integration suites;
# `make test-plain`, `make test-asan` and `make test-tsan` run one each.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
CHECKED_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	-DVELTOSEND_SHELL=OFF

.PHONY: run test build deps ccache-config clean bench package test-plain test-checked test-asan test-tsan \
	test-parts test-plain-run test-asan-run test-tsan-run

deps:
	@bash scripts/install-deps

# Writes the cache's settings when they differ from what is there.
# pch_defines and time_macros let objects built with a precompiled header hit.
ccache-config: deps
	@mkdir -p "$(CCACHE_DIR)"
	@new="$(CCACHE_CONFIGPATH).$$$$"; \
	printf '%s\n' 'max_size = $(CCACHE_MAXSIZE)' 'sloppiness = pch_defines,time_macros' >"$$new"; \
	if cmp -s "$$new" "$(CCACHE_CONFIGPATH)"; then rm -f "$$new"; else mv -f "$$new" "$(CCACHE_CONFIGPATH)"; fi

build: ccache-config
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/veltosend

# Every part runs even when an earlier one failed; the target fails when any
# did, and says which. The normal build has all the cores to itself; then
# its tests and the two checked builds run side by side (make -O holds each
# part's output until it ends).
FAILED = $(abspath $(BUILD))/make-test-failed
test: ccache-config
	@mkdir -p $(BUILD) && rm -f $(FAILED)
	@$(MAKE) --no-print-directory build || echo "plain-build" >>$(FAILED)
	@echo "make test: the normal build's tests, the ASan and the TSan build run side by side;" \
	      "each part's output follows when it ends"
	@$(MAKE) --no-print-directory -k -j 3 --output-sync=target test-parts || true
	@if [ -s $(FAILED) ]; then echo "make test: failed:" $$(sort -u $(FAILED)); exit 1; fi; \
	echo "make test: every part passed"

test-parts: test-plain-run test-asan-run test-tsan-run

test-plain-run:
	@if grep -qx plain-build $(FAILED) 2>/dev/null; then echo "plain: the build failed, its tests did not run"; exit 1; fi
	@echo "==== plain: tests"; \
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) || { echo "plain" >>$(FAILED); exit 1; }
test-asan-run:
	@echo "==== asan"; nice -n 10 $(MAKE) --no-print-directory test-asan || { echo "asan" >>$(FAILED); exit 1; }
test-tsan-run:
	@echo "==== tsan"; nice -n 10 $(MAKE) --no-print-directory test-tsan || { echo "tsan" >>$(FAILED); exit 1; }

test-plain: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

test-checked: ccache-config
	@failed=""; \
	$(MAKE) --no-print-directory test-asan || failed="$$failed asan"; \
	$(MAKE) --no-print-directory test-tsan || failed="$$failed tsan"; \
	if [ -n "$$failed" ]; then echo "make test-checked: failed:$$failed"; exit 1; fi

# cmake --build starts a make of its own with its own -j; it is no part of
# this make's job slots.
test-asan: ccache-config
	@cmake -S . -B $(ASAN_BUILD) $(CHECKED_FLAGS) $(LAUNCHER) -DVELTOSEND_SANITIZE=address,undefined -DVELTOSEND_FUZZ=ON >/dev/null
	@MAKEFLAGS= cmake --build $(ASAN_BUILD) -j $(JOBS) --target veltosend_tests veltosend_relay_server_tests fuzz_targets
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

test-tsan: ccache-config
	@cmake -S . -B $(TSAN_BUILD) $(CHECKED_FLAGS) $(LAUNCHER) -DVELTOSEND_SANITIZE=thread >/dev/null
	@MAKEFLAGS= cmake --build $(TSAN_BUILD) -j $(JOBS) --target veltosend_tests veltosend_relay_server_tests
	cd $(TSAN_BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

package: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
