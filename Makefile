# Front door of the build. `make run` builds an optimised program and starts it; `make test` builds with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs the whole suite, each test once: every test program
# whole in one process, shuffled (the seed is printed; GTEST_RANDOM_SEED=<seed> replays an order). A program
# whose whole run fails then runs suite by suite (CTest label `suite`, also there on demand:
# `ctest -L '^suite$' -R '^velkor_llm_tests:'`).
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: run test build deps program-deps bench clean release-build test-configure test-build fuzz fuzz-build \
	fuzz-configure

deps:
	@bash scripts/install-deps.sh

# What the program itself needs: the tests' npm peers are left to `make test`.
program-deps:
	@bash scripts/install-deps.sh --program

release-build: program-deps
	cmake -S . -B $(BUILD)/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKOR_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD)/release -j $(JOBS) --target velkor velkor-relay

build: release-build

# The frontend is built from its lock file as part of the program. Without a display the program starts on a
# virtual one (Xvfb) with its own session bus, and says so.
run: release-build
	@if [ -n "$$DISPLAY" ] || [ -n "$$WAYLAND_DISPLAY" ]; then \
		./$(BUILD)/release/shell/src/velkor; \
	else \
		echo "make run: no display is set; starting Velkor under Xvfb (xvfb-run) with its own session bus"; \
		xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- ./$(BUILD)/release/shell/src/velkor; \
	fi

# Line tables only (-g1): sanitizer reports and stack traces keep file and line, and the build is about a
# sixth faster than with full debug information.
# The Debian packages come first (CMake looks for them); the npm packages install beside the configuration and
# the build's first steps (scripts/beside.sh, in NPM_BESIDE): on a fresh machine, with npm's cache empty, they
# took 25 s, and the build waited 19 s for them after CMake was done. Only the pages' bundle needs them while
# building (frontend/build.sh waits for the install there, VELKOR_NPM_BESIDE), some 20 s into the build, after
# the type generator is compiled; the tests need the tests' packages, and the recipes below wait for the install
# before the suite, so the build itself never reaches the registry. The clang fuzz build is configured beside
# them. A recipe that fails stops what runs beside it. Both builds are told the jobs they run with
# (VELKOR_BUILD_JOBS): fewer compiles at once than the memory allows leave room for larger unity batches, which
# compile less in all (cmake/Velkor.cmake).
NPM_BESIDE = $(BUILD)/npm
npm_env = VELKOR_NPM_BESIDE=$(abspath $(NPM_BESIDE))
test-configure:
	@bash scripts/install-deps.sh --debian
	@mkdir -p $(BUILD) && bash scripts/beside.sh start $(NPM_BESIDE) 1800 bash scripts/install-deps.sh --npm || exit 1; \
	$(MAKE) --no-print-directory fuzz-configure > $(BUILD)/fuzz-configure.log 2>&1 & fuzz=$$!; \
	cmake -S . -B $(BUILD)/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELKOR_SANITIZE=ON \
		-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DVELKOR_FUZZ_BUILD_DIR=$(abspath $(FUZZ_DIR)) \
		-DVELKOR_BUILD_JOBS=$(JOBS) $(CMAKE_FLAGS); configured=$$?; \
	wait $$fuzz; fuzz_configured=$$?; [ $$fuzz_configured -eq 0 ] || cat $(BUILD)/fuzz-configure.log; \
	[ $$configured -eq 0 ] && [ $$fuzz_configured -eq 0 ] || { bash scripts/beside.sh stop $(NPM_BESIDE); exit 1; }

# Both builds, one after the other (the compilers' memory is one build's): what only clang refuses (a
# forward declaration's tag, a view of a temporary) fails it.
test-build: test-configure
	@$(npm_env) cmake --build $(BUILD)/test -j $(JOBS) && \
	$(npm_env) cmake --build $(FUZZ_DIR) -j $(JOBS) --target velkor_fuzz || { bash scripts/beside.sh stop $(NPM_BESIDE); exit 1; }
	@bash scripts/beside.sh finish $(NPM_BESIDE)

# intercept_tls_get_addr=0: GCC 12's leak checker, told of each thread-local block a module opened later (the
# PDF engines) makes, guesses the block's bounds from the 16 bytes before it whenever it starts 16 bytes into a
# page; there it reads the allocator's own header, and scanning that range crashes the checker at exit (one run
# of the PDF tests in two hundred). Not told, it sees the block as what it is, an allocation of the dynamic
# linker, which it counts as reachable and scans: a leak is reported the same either way.
# The clang fuzz build runs beside the sanitizer build and then beside the suite (fuzz/build-beside.sh: at nice
# 19 on FUZZ_BUILD_JOBS, stopped FUZZ_BUILD_SECONDS after its start: two hours, as it starts with the sanitizer
# build, and a cold run on two cores ended its fuzz build 48 min in, alone on them): while the sanitizer build
# runs, its compiles take
# only the cores that build's memory-bound compile pool leaves idle (none on a machine of few cores), then the
# processor time the suite leaves while its programs wait for their peers and the window. The suite starts once
# the sanitizer build is done, and its fuzz.run waits for the fuzz build. Its failure fails the run, its log
# shown. At nice 19 the build takes little from the suite's programs while they run (on 6 cores a fifth of its
# steps were done when they ended), and its unoptimised units are light: beside the suite the machine's memory
# peaked below the sanitizer build's.
FUZZ_BUILD_JOBS ?= $(JOBS)
FUZZ_BUILD_SECONDS ?= 7200
test: test-configure
	@$(npm_env) bash fuzz/build-beside.sh start $(FUZZ_DIR) $(FUZZ_BUILD_JOBS) $(FUZZ_BUILD_SECONDS) $(BUILD)/test $(JOBS) \
		|| { bash scripts/beside.sh stop $(NPM_BESIDE); exit 1; }
	@bash scripts/beside.sh finish $(NPM_BESIDE) || { bash fuzz/build-beside.sh stop $(FUZZ_DIR); exit 1; }
	@cd $(BUILD)/test && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0 \
		UBSAN_OPTIONS=print_stacktrace=1 \
		bash $(CURDIR)/cmake/run-tests.sh $(JOBS); suite=$$?; \
	cd $(CURDIR) && bash fuzz/build-beside.sh finish $(FUZZ_DIR); fuzz=$$?; \
	[ $$suite -eq 0 ] && [ $$fuzz -eq 0 ]

# `make fuzz` builds every fuzz target with clang and libFuzzer in its own folder and runs each for
# FUZZ_SECONDS (FUZZ_TARGETS narrows the set; FUZZ_JOBS=N runs N at once); `make test` builds them too,
# replays their committed corpora and runs each fuzzer briefly. The clang build reuses the libraries' shared
# precompiled header as the GCC builds do (the 75 library units that read it skip parsing those headers,
# 2 s of an empty unit), and keeps line tables only: a crash's stack still names file and line, and the
# hundred-odd fuzz programs stay small on disk. They are the Debug flags, which come after CMAKE_CXX_FLAGS:
# there CMake's own -g came last and made every unit carry full debug information.
# Two folders, two optimisations: `make test` and the clang check (`make fuzz-configure`, `make fuzz-build`)
# build FUZZ_DIR unoptimised, where the whole tree compiles in two fifths of the processor time of -O1 and
# each fuzzer, run for a second from its corpus, still runs every corpus input and hundreds to thousands
# more under the same sanitizers and coverage (a third of -O1's executions); `make fuzz`'s long runs want
# the fuzzers' speed and build -O1 in FUZZ_CAMPAIGN_DIR, a folder of its own so that neither build
# compiles the other's units again.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
FUZZ_TARGETS ?=
FUZZ_DIR ?= $(BUILD)/fuzz
FUZZ_OPT ?= -O0
FUZZ_CAMPAIGN_DIR ?= $(BUILD)/fuzz-campaign
FUZZ_FLAGS = -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined $(FUZZ_OPT) \
	-D__cpp_concepts=202002L -Wno-macro-redefined -Wno-unknown-warning-option

fuzz-configure:
	@mkdir -p $(BUILD)
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELKOR_FUZZ=ON -DVELKOR_BUILD_TESTS=OFF \
		-DVELKOR_UNITY_BUILD=ON -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
		-DCMAKE_C_FLAGS="$(FUZZ_FLAGS)" -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" \
		-DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
		-DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" -DVELKOR_BUILD_JOBS=$(JOBS) $(CMAKE_FLAGS)

fuzz-build: deps
	@$(MAKE) --no-print-directory fuzz-configure
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target velkor_fuzz

fuzz: deps
	@$(MAKE) --no-print-directory fuzz-configure FUZZ_DIR=$(FUZZ_CAMPAIGN_DIR) FUZZ_OPT=-O1
	cmake --build $(FUZZ_CAMPAIGN_DIR) -j $(JOBS) --target velkor_fuzz
	FUZZ_JOBS=$(FUZZ_JOBS) bash fuzz/run.sh $(FUZZ_CAMPAIGN_DIR) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

bench: deps
	cmake -S . -B $(BUILD)/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKOR_BUILD_TESTS=OFF -DVELKOR_BUILD_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD)/bench -j $(JOBS)
	@for b in $(BUILD)/bench/bench/velkor_bench_*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf $(BUILD)
