# A thin layer over CMake. `make` builds, `make demo` shows the tool at
# work, `make test` runs every test; both install what is missing first.
BUILD ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
ROUNDS ?= 5
SECONDS ?= 60

.PHONY: all build deps demo test bench fuzz install clean

all: build

deps:
	@scripts/install-deps

build:
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) > /dev/null
	@cmake --build $(BUILD)

demo: deps build
	$(BUILD)/uprightify samples/landscape.pdf $(BUILD)/landscape-upright.pdf
	@echo "Converted samples/landscape.pdf: the result is $(BUILD)/landscape-upright.pdf"

# Every test, then every test again built with AddressSanitizer and
# UndefinedBehaviorSanitizer, where any report fails the run.
test: deps build
	ctest --test-dir $(BUILD) --output-on-failure -j 2
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPRIGHTIFY_SANITIZE=ON > /dev/null
	@cmake --build build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -j 2

# Speed and memory against QPDF's plain copy and its own turn; prints figures.
bench: deps build
	@cmake --build $(BUILD) --target make_bench_inputs
	python3 bench/run.py $(BUILD)/uprightify $(BUILD)/make_bench_inputs $(BUILD)/bench $(ROUNDS)

# Every fuzz target for SECONDS seconds each, under ASan and UBSan.
fuzz: deps
	@cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DUPRIGHTIFY_FUZZ=ON -DUPRIGHTIFY_SANITIZE=ON -DBUILD_TESTING=OFF > /dev/null
	@cmake --build build-fuzz --target road_fuzzer scanner_fuzzer splice_fuzzer
	scripts/run-fuzzers build-fuzz $(SECONDS)

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) build-asan build-fuzz
