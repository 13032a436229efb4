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

# Starts the server as a console program on the embedded simulated machine.
run: build
	@mkdir -p "$(KOVEX_ROOT)"
	@if [ -x $(BUILD)/server/kovex_server ]; then \
	  echo "kovex_server debug (KOVEX_ROOT=$(KOVEX_ROOT)); Ctrl-C stops it"; \
	  exec $(BUILD)/server/kovex_server debug; \
	else \
	  echo "kovex_server is not built yet in this tree"; \
	fi

test: build
	cd $(BUILD) && ctest -L 'unit|e2e' -j $(CTEST_J) --output-on-failure --timeout 600

bench: build
	cd $(BUILD) && ctest -L bench --output-on-failure
	@./scripts/bench-report.sh $(BUILD)

test-asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DKOVEX_SANITIZE=address"

test-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DKOVEX_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && ctest -L tsan -j $(CTEST_J) --output-on-failure --timeout 900

clean:
	rm -rf $(BUILD) build-asan build-tsan
