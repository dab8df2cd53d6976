# The two commands: `make run` and `make test`; `make package` builds the
# Debian package into $(BUILD)/.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build deps clean bench package

deps:
	@bash scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/veltosend

test: build
	cd $(BUILD) && ctest --output-on-failure -j 1

package: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD)
