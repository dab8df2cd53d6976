# The two commands: `make run` and `make test`; `make package` builds the
# Debian package into $(BUILD)/.
BUILD ?= build
JOBS ?= $(shell nproc)
# Tests run side by side: each lab suite has namespaces, a HOME and a lock of
# its own, each display its own number, each PostgreSQL its own folder.
TEST_JOBS ?= $(JOBS)

# The compiler cache, one for every checkout and all three builds, apart
# from any other (VELTOSEND_CCACHE_DIR= to move it). Its settings live
# beside it, so the user's own ccache configuration is neither read nor
# changed; the base folder is this checkout, so a fresh clone anywhere hits
# what another one compiled.
VELTOSEND_CCACHE_DIR ?= $(HOME)/.cache/veltosend-ccache
CCACHE_MAXSIZE ?= 12G
export CCACHE_DIR := $(VELTOSEND_CCACHE_DIR)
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
	test-parts test-part-plain test-part-asan test-part-tsan

deps:
	@bash scripts/install-deps

# Writes the cache's settings when they differ from what is there: room for
# the three builds of a few checkouts.
ccache-config: deps
	@mkdir -p "$(CCACHE_DIR)"
	@new="$(CCACHE_CONFIGPATH).$$$$"; \
	printf '%s\n' 'max_size = $(CCACHE_MAXSIZE)' >"$$new"; \
	if cmp -s "$$new" "$(CCACHE_CONFIGPATH)"; then rm -f "$$new"; else mv -f "$$new" "$(CCACHE_CONFIGPATH)"; fi

build: ccache-config
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/veltosend

# Every part runs even when an earlier one failed; the target fails when any
# did, and says which. The normal build has all the cores to itself; then
# its tests and the two checked builds (at a lower priority) run side by
# side, each into a log of its own (build/make-test/<part>.log, to follow
# with tail -f), printed whole when the part ends.
LOGS = $(abspath $(BUILD))/make-test
test: ccache-config
	@rm -rf $(LOGS) && mkdir -p $(LOGS)
	@$(MAKE) --no-print-directory build || touch $(LOGS)/plain-build.failed
	@echo "make test: the normal build's tests, the ASan and the TSan build run side by side;" \
	      "each part's output follows when it ends (logs in $(LOGS))"
	@$(MAKE) --no-print-directory -k -j 3 test-parts || true
	@failed=$$(cd $(LOGS) && ls *.failed 2>/dev/null | sed 's/\.failed$$//' | sort | tr '\n' ' '); \
	if [ -n "$$failed" ]; then echo "make test: failed: $$failed"; exit 1; fi; \
	echo "make test: every part passed"

test-parts: test-part-plain test-part-asan test-part-tsan

# $(call part,<name>,<command>): runs the command into the part's log, then
# prints the log under a lock (two parts ending together do not mix).
part = echo "==== $(1): started"; \
	( $(2) ) >$(LOGS)/$(1).log 2>&1; rc=$$?; \
	[ $$rc -eq 0 ] || touch $(LOGS)/$(1).failed; \
	flock $(LOGS)/.print sh -c 'echo "==== $(1)"; cat "$$0"; echo "==== $(1): $$1"' \
	  $(LOGS)/$(1).log "$$([ $$rc -eq 0 ] && echo passed || echo FAILED)"; \
	exit $$rc

test-part-plain:
	@if [ -e $(LOGS)/plain-build.failed ]; then echo "==== plain: the build failed, its tests did not run"; exit 1; fi
	@$(call part,plain,cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS))
test-part-asan:
	@$(call part,asan,nice -n 10 $(MAKE) --no-print-directory test-asan)
test-part-tsan:
	@$(call part,tsan,nice -n 10 $(MAKE) --no-print-directory test-tsan)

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
