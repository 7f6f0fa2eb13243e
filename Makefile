# A thin layer over CMake. `make` builds, `make demo` shows the tool at
# work, `make test` runs every test; both install what is missing first.
BUILD ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
ROUNDS ?= 5

.PHONY: all build deps demo test bench install clean

all: build

deps:
	@scripts/install-deps

build:
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) > /dev/null
	@cmake --build $(BUILD)

demo: deps build
	$(BUILD)/uprightify samples/landscape.pdf $(BUILD)/landscape-upright.pdf
	@echo "Converted samples/landscape.pdf: the result is $(BUILD)/landscape-upright.pdf"

test: deps build
	ctest --test-dir $(BUILD) --output-on-failure -j 2

# Speed and memory against QPDF's plain copy and its own turn; prints figures.
bench: deps build
	@cmake --build $(BUILD) --target make_bench_inputs
	python3 bench/run.py $(BUILD)/uprightify $(BUILD)/make_bench_inputs $(BUILD)/bench $(ROUNDS)

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD)
