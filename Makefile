# The commands of the README: `make run` and `make test`.
BUILD      ?= build
FUZZ_BUILD ?= build-fuzz
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
FUZZ_SECONDS ?= 20

.PHONY: all deps configure build test fuzz-build asan-build bench run clean

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

fuzz-build: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DZB_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DZB_FUZZ_SECONDS=$(FUZZ_SECONDS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

asan-build: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DZB_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# Every ctest label of the product build, the same tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, then each fuzzer briefly.
# A failed test fails the run: no test is run again.
CTEST = ctest -j $(JOBS) --output-on-failure
test: build asan-build fuzz-build
	$(CTEST) --test-dir $(BUILD)
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  $(CTEST) --test-dir $(ASAN_BUILD)
	ctest --test-dir $(FUZZ_BUILD) -j $(JOBS) --output-on-failure

bench: build
	for b in $(BUILD)/bench/bench_*; do "$$b"; done

# The local launcher against the local test service (testing/local_service.py),
# with its folders and a private Secret Service under $(BUILD)/run/, the demo
# devlog, and a stand-in game that runs in a window of its own for up to
# GAME_SECONDS. It ends when the last launcher ends (a self-update restarts it).
# The update offered is the local launcher built as the next version. The
# launcher runs from a copy, which the update replaces, so that each run
# starts with the version of the build again.
RUN_TARGETS ?= zembrithal-launcher-local zembrithal-launcher-local-update zb-test-game
GAME_SECONDS ?= 10
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	mkdir -p $(BUILD)/run/bin
	cp -f $(BUILD)/app/zembrithal-launcher-local $(BUILD)/run/bin/zembrithal-launcher-local
	ZB_TEST_GAME_STAY_SECONDS=$(GAME_SECONDS) python3 testing/local_service.py --state $(BUILD)/run \
	  --devlog testing/devlog/demo.rss --offer-launcher $(BUILD)/app/zembrithal-launcher-local-update \
	  --offer-version "$$(cat $(BUILD)/app/zembrithal-launcher-local-update.version)" \
	  --game $(BUILD)/tests/zb-test-game --launch $(BUILD)/run/bin/zembrithal-launcher-local

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(ASAN_BUILD)
