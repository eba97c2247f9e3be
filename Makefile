# make test  — install packages, configure, build and run every test (fresh Debian 12, as root)
# make run   — build and start the application
# make bench — build the benchmarks (run them from build/bench/...)
BUILD ?= build
GENERATOR ?= Ninja

.PHONY: all deps configure build test run bench clean

all: build

deps:
	scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD)

test: build
	scripts/run-tests.sh $(BUILD)
	SANITIZERS=thread scripts/sanitize.sh concurrency

bench: build

run: build
	@if [ -x $(BUILD)/kestu/App/kestu ]; then exec $(BUILD)/kestu/App/kestu; \
	else echo "$(BUILD)/kestu/App/kestu is missing: the build did not make it (see the output above)." >&2; exit 1; fi

clean:
	rm -rf $(BUILD)

# make sanitize — the whole suite under AddressSanitizer with UndefinedBehaviorSanitizer
# (build-asan/), then under ThreadSanitizer (build-tsan/); both run even when the first fails.
# `make test` runs the tests of the concurrent parts under ThreadSanitizer (scripts/sanitize.sh
# concurrency; under AddressSanitizer too it would take CI past its time on two cores).
.PHONY: sanitize
sanitize: deps
	scripts/sanitize.sh address; status=$$?; scripts/sanitize.sh thread && exit $$status
