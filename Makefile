# The two commands: `make run` and `make test`; `make package` builds the
# Debian package into $(BUILD)/.
BUILD ?= build
JOBS ?= $(shell nproc)

# `make test` runs three builds in turn: the normal one (units, the lab suites
# in namespaces, the shell, the browser suites, the package), then the checked
# builds: the unit tests under AddressSanitizer and UBSan together with the
# fuzz targets' timed runs (clang), and the unit tests under ThreadSanitizer.
# The checked builds carry neither the desktop shell nor the integration
# suites; `make test-plain`, `make test-asan` and `make test-tsan` run one each.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
CHECKED_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	-DVELTOSEND_SHELL=OFF

.PHONY: run test build deps clean bench package test-plain test-checked test-asan test-tsan

deps:
	@bash scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/veltosend

# Every part runs even when an earlier one failed; the target fails when any did.
test: deps
	@failed=""; \
	$(MAKE) --no-print-directory test-plain || failed="$$failed plain"; \
	$(MAKE) --no-print-directory test-checked || failed="$$failed checked"; \
	if [ -n "$$failed" ]; then echo "make test: failed:$$failed"; exit 1; fi

test-plain: build
	cd $(BUILD) && ctest --output-on-failure -j 1

test-checked: deps
	@failed=""; \
	$(MAKE) --no-print-directory test-asan || failed="$$failed asan"; \
	$(MAKE) --no-print-directory test-tsan || failed="$$failed tsan"; \
	if [ -n "$$failed" ]; then echo "make test-checked: failed:$$failed"; exit 1; fi

test-asan: deps
	@cmake -S . -B $(ASAN_BUILD) $(CHECKED_FLAGS) -DVELTOSEND_SANITIZE=address,undefined -DVELTOSEND_FUZZ=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS) --target veltosend_tests veltosend_relay_server_tests fuzz_targets
	cd $(ASAN_BUILD) && ctest --output-on-failure -j 1

test-tsan: deps
	@cmake -S . -B $(TSAN_BUILD) $(CHECKED_FLAGS) -DVELTOSEND_SANITIZE=thread >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target veltosend_tests veltosend_relay_server_tests
	cd $(TSAN_BUILD) && ctest --output-on-failure -j 1

package: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
