# Front door of the build. `make run` builds an optimised program and starts it; `make test` builds with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs the whole suite: every test in a process of its
# own, and every test binary once more whole in one process (CTest label `whole`).
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: run test build deps bench clean release-build test-build

deps:
	@bash scripts/install-deps.sh

release-build: deps
	cmake -S . -B $(BUILD)/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKOR_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD)/release -j $(JOBS) --target velkor

build: release-build

run: release-build
	./$(BUILD)/release/shell/src/velkor

test-build: deps
	cmake -S . -B $(BUILD)/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELKOR_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD)/test -j $(JOBS)

test: test-build
	cd $(BUILD)/test && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 300

bench: deps
	cmake -S . -B $(BUILD)/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKOR_BUILD_TESTS=OFF -DVELKOR_BUILD_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD)/bench -j $(JOBS)
	@for b in $(BUILD)/bench/bench/velkor_bench_*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf $(BUILD)
