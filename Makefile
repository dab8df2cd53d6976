# The two commands: `make run` and `make test`; `make package` builds the
# Debian package into $(BUILD)/.
BUILD ?= build
JOBS ?= $(shell nproc)

# The checked builds (`make test-checked`): the unit tests under AddressSanitizer
# and UBSan together with the fuzz targets' timed runs (clang), and the unit
# tests under ThreadSanitizer. Neither carries the desktop shell nor the
# integration suites, which the normal build runs.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
CHECKED_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	-DVELTOSEND_SHELL=OFF

.PHONY: run test build deps clean bench package test-checked test-asan test-tsan

deps:
	@bash scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/veltosend

test: build
	cd $(BUILD) && ctest --output-on-failure -j 1

# Both checked builds; every part runs even when an earlier one failed, and
# the target fails when any did.
test-checked: deps
	@failed=""; \
	$(MAKE) --no-print-directory test-asan || failed="$$failed asan"; \
	$(MAKE) --no-print-directory test-tsan || failed="$$failed tsan"; \
	if [ -n "$$failed" ]; then echo "make test-checked: failed:$$failed"; exit 1; fi

test-asan: deps
	@cmake -S . -B $(ASAN_BUILD) $(CHECKED_FLAGS) -DVELTOSEND_SANITIZE=address,undefined -DVELTOSEND_FUZZ=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j 1

test-tsan: deps
	@cmake -S . -B $(TSAN_BUILD) $(CHECKED_FLAGS) -DVELTOSEND_SANITIZE=thread >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target veltosend_tests
	cd $(TSAN_BUILD) && ctest --output-on-failure -j 1

package: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
