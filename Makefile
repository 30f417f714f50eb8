# make run   builds and starts Ostrafen
# make test  builds and runs every test
# make bench builds and runs the benchmarks
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test bench fuzz clean

deps:
	scripts/install-deps

# Ninja for a new build folder; one made earlier keeps its own generator.
GENERATOR = $(if $(wildcard $(BUILD)/CMakeCache.txt),,-G Ninja)

configure: deps
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	scripts/run-dev $(BUILD)

# GUI tests need a display: every test runs under its own virtual X server.
# The runner fails when a server the run started is left alive;
# scripts/test-timing then tells where the time went.
# make test CTEST_ARGS="-L unit" runs only the fast tiers.
CTEST_ARGS ?=
test: build
	scripts/run-tests $(BUILD) $(JOBS) $(CTEST_ARGS)

bench: build
	cmake --build $(BUILD) --target benchmarks -j $(JOBS)
	scripts/run-bench $(BUILD)

# make fuzz  builds the fuzz targets under ASan and UBSan (clang) and runs each
#            for FUZZ_SECONDS, then the unit tests under the same sanitizers
FUZZ_SECONDS ?= 60
FUZZ_BUILD ?= build-fuzz
fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DOSTRAFEN_FUZZ=ON -DOSTRAFEN_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(FUZZ_BUILD) --target fuzz_all -j $(JOBS)
	xvfb-run -a -s "-screen 0 1280x1024x24" desktop/sidecar/fuzz/run_fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD)
