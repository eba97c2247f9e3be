# make deps      — install the Debian packages Kestu needs to build and run (as root)
# make run       — build the program and start it (as the desktop user)
# make test-deps — install those packages and what the tests need on top (as root)
# make test      — install the test packages, build everything and run every test
# make bench     — build the benchmarks (run them from build/bench/...)
BUILD ?= build
GENERATOR ?= Ninja
PROGRAM = $(BUILD)/kestu/App/kestu

.PHONY: all deps test-deps configure build program test run bench clean

all: build

deps:
	scripts/install-deps.sh run

test-deps:
	scripts/install-deps.sh test

# Configures only a build folder that has not been configured: afterwards `cmake --build` runs
# CMake again by itself when a CMakeLists.txt changes.
configure: deps
	@if [ ! -f $(BUILD)/CMakeCache.txt ] || [ ! -f $(BUILD)/build.ninja -a ! -f $(BUILD)/Makefile ]; then \
	  cmake -S . -B $(BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Release; fi

build: configure
	cmake --build $(BUILD)

program: configure
	cmake --build $(BUILD) --target kestu

# Configured again: the test packages may just have been installed, and CMake builds the tests
# only when it finds GoogleTest.
test: test-deps
	cmake -S . -B $(BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)
	scripts/run-tests.sh $(BUILD)
	SANITIZERS=thread scripts/sanitize.sh concurrency

bench: build

run: program
	@if [ -x $(PROGRAM) ]; then exec $(PROGRAM); \
	else echo "$(PROGRAM) is missing: the build did not make it (see the output above)." >&2; exit 1; fi

clean:
	rm -rf $(BUILD)

# make sanitize — the whole suite under AddressSanitizer with UndefinedBehaviorSanitizer
# (build-asan/), then under ThreadSanitizer (build-tsan/); both run even when the first fails.
# `make test` runs the tests of the concurrent parts under ThreadSanitizer (scripts/sanitize.sh
# concurrency; under AddressSanitizer too it would take CI past its time on two cores).
.PHONY: sanitize
sanitize: deps
	scripts/sanitize.sh address; status=$$?; scripts/sanitize.sh thread && exit $$status
