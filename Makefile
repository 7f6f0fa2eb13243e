# A thin layer over CMake. `make` builds, `make demo` shows the tool at
# work, `make test` runs every test; both install what is missing first.
BUILD ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
ROUNDS ?= 5
FLEET_ROUNDS ?= 1
SECONDS ?= 60
# How long `make test` runs each fuzz target on its seeds.
FUZZ_CHECK_SECONDS ?= 5
# Real-world PDFs for the corpus tests and the fuzzers' seeds: the one
# place that names the default, for CMake and scripts/run-fuzzers alike.
UPRIGHTIFY_CORPUS ?= $(abspath ../shared/corpus)
export UPRIGHTIFY_CORPUS
CONFIGURE = cmake -S . -G Ninja -DUPRIGHTIFY_CORPUS="$(UPRIGHTIFY_CORPUS)" -DUPRIGHTIFY_WERROR=ON
# The tool links a static QPDF that `make deps` builds once from Debian's
# source (scripts/build-qpdf); QPDF=shared links the system's shared
# libqpdf, as the build does wherever that source cannot be had. The
# sanitizer and fuzz builds always link the shared one.
QPDF ?= static
STATIC_QPDF = $(if $(filter static,$(QPDF)),$(shell scripts/build-qpdf --where))
FUZZ_TARGETS = road_fuzzer scanner_fuzzer splice_fuzzer

# What only `make test` runs: the real-world corpus, the package, and the
# hostile inputs that are heavy by design.
SLOW_TESTS = Files/|Package\.|Hostile\.(ShortOfMemory|TwoHundredRuns|AHundredThousandPages|ContentThatInflates)

.PHONY: all build build-release deps demo check test test-plain test-other-release bench bench-fleet fuzz fuzz-build format deb install clean

all: build

deps:
	@scripts/install-deps
	@$(if $(filter static,$(QPDF)),scripts/build-qpdf)

build:
	@$(CONFIGURE) -B $(BUILD) -DUPRIGHTIFY_STATIC_QPDF="$(STATIC_QPDF)" $(CMAKE_FLAGS) > /dev/null
	@cmake --build $(BUILD)

demo: deps build
	$(BUILD)/uprightify samples/landscape.pdf $(BUILD)/landscape-upright.pdf
	@echo "Converted samples/landscape.pdf: the result is $(BUILD)/landscape-upright.pdf"

# The tests that take seconds (unit tests and the quick end-to-end ones),
# for the loop of editing, building and testing.
check: deps build
	ctest --test-dir $(BUILD) --output-on-failure -j 2 -E '$(SLOW_TESTS)'

# Every test, in the plain build.
test-plain: deps build
	ctest --test-dir $(BUILD) --output-on-failure -j 2

# Every test; every test again built with AddressSanitizer and
# UndefinedBehaviorSanitizer, where any report fails the run; and each
# fuzz target, built as `make fuzz` builds it, run briefly on its seeds;
# and everything built in Release (build-release), so that no build type
# breaks unseen.
test: deps build fuzz-build build-release
	@$(MAKE) --no-print-directory test-plain
	@$(CONFIGURE) -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPRIGHTIFY_SANITIZE=ON > /dev/null
	@cmake --build build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -j 2
	scripts/run-fuzzers build-fuzz $(FUZZ_CHECK_SECONDS)
	@$(MAKE) --no-print-directory test-tsan

# The tests whose runs start threads (the job pool, turned pages scanned
# ahead, writing behind, the input's digest, the tool writing large files)
# and the bench's heavy and mixed documents, built with ThreadSanitizer.
# Its reports go to files, as the tool's stderr is often the tests' to
# read; a race or other warning in any of them fails the run. A crash
# signal the tests send shows there as an ERROR, and fails nothing; what
# tests/tsan_suppressions.txt names is ThreadSanitizer's own doing.
TSAN_TESTS = ^(JobPool|ScanFlate|TurnedContent|WriteBehind|IdentifierFiller|InputDigest)\.|^Cli\.(FailedWrite|SignalsWhileWriting|AKilledCommitter)|^Reproducible\.
TSAN_REPORTS = $(CURDIR)/build-tsan/reports
.PHONY: test-tsan
test-tsan: deps build
	@$(CONFIGURE) -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPRIGHTIFY_TSAN=ON > /dev/null
	@cmake --build build-tsan
	@cmake --build $(BUILD) --target make_bench_inputs
	@test -f $(BUILD)/bench/heavy.pdf -a -f $(BUILD)/bench/mixed.pdf || \
	  { mkdir -p $(BUILD)/bench && $(BUILD)/make_bench_inputs $(BUILD)/bench; }
	@rm -rf $(TSAN_REPORTS) && mkdir -p $(TSAN_REPORTS)
	@export TSAN_OPTIONS="halt_on_error=1 abort_on_error=1 log_path=$(TSAN_REPORTS)/tsan \
	  suppressions=$(CURDIR)/tests/tsan_suppressions.txt"; failed=0; \
	  ctest --test-dir build-tsan --output-on-failure -j 2 -R '$(TSAN_TESTS)' || failed=1; \
	  for input in heavy mixed; do echo "ThreadSanitizer: $$input.pdf"; \
	    build-tsan/uprightify $(BUILD)/bench/$$input.pdf build-tsan/$$input.pdf || failed=1; done; \
	  if grep -l "WARNING: ThreadSanitizer" $(TSAN_REPORTS)/* 2> /dev/null; then \
	    cat $(TSAN_REPORTS)/*; failed=1; fi; \
	  exit $$failed

# The tool and every test built, not run, in Release with warnings as
# errors: the optimizer warns of other things at -O3 than at -O2.
build-release: deps
	@$(CONFIGURE) -B build-release -DUPRIGHTIFY_STATIC_QPDF="$(STATIC_QPDF)" \
	  -DCMAKE_BUILD_TYPE=Release > /dev/null
	@cmake --build build-release

# `make demo` and every plain test on the other supported Debian release,
# in a minimal root of it (needs root; the root is cached for the next run).
test-other-release:
	scripts/test-other-release

# Speed and memory against QPDF's plain copy and its own turn; prints figures.
bench: deps build
	@cmake --build $(BUILD) --target make_bench_inputs
	python3 bench/run.py $(BUILD)/uprightify $(BUILD)/make_bench_inputs $(BUILD)/bench $(ROUNDS)

# The README's folder lines on one machine against two reached through ssh
# (a server of its own on loopback addresses; needs root); prints figures.
bench-fleet: deps build
	@cmake --build $(BUILD) --target make_bench_inputs
	python3 bench/fleet.py $(BUILD)/uprightify $(BUILD)/make_bench_inputs $(BUILD)/bench $(FLEET_ROUNDS)

# Every fuzz target for SECONDS seconds each, under ASan and UBSan; an
# input that takes the road fuzzer over its time limit fails it as a crash does.
fuzz: deps fuzz-build
	scripts/run-fuzzers build-fuzz $(SECONDS)

fuzz-build:
	@$(CONFIGURE) -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DUPRIGHTIFY_FUZZ=ON -DUPRIGHTIFY_SANITIZE=ON -DBUILD_TESTING=OFF > /dev/null
	@cmake --build build-fuzz --target $(FUZZ_TARGETS) make_bench_inputs

# Formats every C++ file of the tree in the house style (.clang-format).
format:
	clang-format -i $$(git ls-files '*.cc' '*.h')

# A Debian package of the binary and its man page, in $(BUILD)/package.
deb: deps build
	cd $(BUILD) && cpack -G DEB -B package
	@ls $(BUILD)/package/*.deb

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) build-asan build-fuzz build-release build-tsan
