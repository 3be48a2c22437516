# Thin entry points; the build itself is CMake + Ninja.
#   make deps    install the Debian packages the build and tests need
#   make build   release build, programs in build/bin/
#   make run     start the hub with examples/hub.toml on the embedded store
#   make test    sanitizer build, then every test through ctest
#   make bench   release build, then the micro-benchmarks
#   make fuzz    libFuzzer builds of the fuzz entry points

JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/asan
BENCH_DIR := build/release

.PHONY: deps build run test bench fuzz clean

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DZELM_BIN_DIR=$(CURDIR)/build/bin -DZELM_BUILD_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS)

run: build
	mkdir -p data
	build/bin/zelm-hub --config examples/hub.toml

test: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELM_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
	cmake --build $(TEST_DIR) -j $(JOBS)
	scripts/with-postgres $(TEST_DIR)/pg -- \
	  ctest --test-dir $(TEST_DIR) -j $(JOBS) --output-on-failure

bench: build
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DZELM_BIN_DIR=$(CURDIR)/build/bin -DZELM_BUILD_TESTS=OFF -DZELM_BUILD_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	scripts/run-benchmarks $(BENCH_DIR)

fuzz: deps
	scripts/build-fuzz build/fuzz

clean:
	rm -rf build
