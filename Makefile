# The two commands of the README: `make run` and `make test`.
# Everything else here is a convenience around CMake and CTest.

BUILD   ?= build
JOBS    ?= $(shell nproc)
CTEST_J ?= 8
export KOVEX_ROOT ?= $(CURDIR)/var

CMAKE_FLAGS ?=

.PHONY: all deps configure build run test bench test-asan test-tsan clean

all: build

deps:
	@./scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Installs the product's files under $(KOVEX_ROOT) and starts the server as a
# console program on the simulated machine; it says where its logs are. Ctrl-C stops it.
run: build
	@./scripts/run-server.sh $(BUILD)

test: build
	cd $(BUILD) && ctest -L 'unit|e2e' -j $(CTEST_J) --output-on-failure --timeout 600

# Runs every benchmark and writes bench/report.md, also when one of them fails.
bench: build
	@rm -f $(BUILD)/bench-results/*.json
	@status=0; (cd $(BUILD) && ctest -L bench --output-on-failure) || status=$$?; \
	  ./scripts/bench-report.sh $(BUILD); exit $$status

test-asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DKOVEX_SANITIZE=address"

test-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DKOVEX_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && ctest -L tsan -j $(CTEST_J) --output-on-failure --timeout 900

clean:
	rm -rf $(BUILD) build-asan build-tsan
