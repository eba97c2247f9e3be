# make deps      — install the Debian packages Kestu needs to build and run (as root)
# make run       — build the program and start it (as the desktop user)
# make test-deps — install those packages and what the tests need on top (as root)
# make test      — build everything and run every test (as the user who owns the clone)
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

# Installing packages needs root; building does not, and root's files in a user's clone would stop
# that user's own builds (ninja cannot rewrite build.ninja, `make clean` cannot remove build/).
# Root builds only in a clone of its own, as CI's is.
BUILDS_HERE = @if [ "$$(id -u)" -eq 0 ] && [ "$$(stat -c %u .)" -ne 0 ]; then \
	  owner=$$(stat -c %U .); [ "$$owner" != UNKNOWN ] || owner="user $$(stat -c %u .)"; \
	  echo "make$(if $(MAKECMDGOALS), $(MAKECMDGOALS)) builds in this clone, which belongs to $$owner: run it as $$owner." \
	    "As root, only install the packages ('make deps', 'make test-deps')." >&2; exit 1; fi

# Configures only a build folder that has not been configured: afterwards `cmake --build` runs
# CMake again by itself when a CMakeLists.txt changes.
configure:
	$(BUILDS_HERE)
	scripts/install-deps.sh run
	@if [ ! -f $(BUILD)/CMakeCache.txt ] || [ ! -f $(BUILD)/build.ninja -a ! -f $(BUILD)/Makefile ]; then \
	  cmake -S . -B $(BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Release; fi

build: configure
	cmake --build $(BUILD)

program: configure
	cmake --build $(BUILD) --target kestu

# The test packages are installed here only by root (CI); for anyone else a missing one stops the
# run, naming it. Configured again: CMake builds the tests only when it finds GoogleTest. The
# tests of the concurrent parts then run under ThreadSanitizer whatever the first run gave, and
# `make test` fails when either did.
test:
	$(BUILDS_HERE)
	scripts/install-deps.sh test
	cmake -S . -B $(BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)
	@status=0; scripts/run-tests.sh $(BUILD) || status=1; \
	SANITIZERS=thread scripts/sanitize.sh concurrency || status=1; \
	if [ $$status -ne 0 ]; then echo "make test: a test failed (see above)" >&2; fi; exit $$status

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
sanitize:
	$(BUILDS_HERE)
	scripts/install-deps.sh run
	scripts/sanitize.sh address; status=$$?; scripts/sanitize.sh thread && exit $$status
