# make run    install what running needs, build, run the service in this folder
# make test   install the test tools too, then every check (layout, lock analysis, plain,
#             ASan+UBSan, TSan for the threaded ones, fuzzing, the package)
# make check  the quick loop: layout, plain build, plain tests
JOBS ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo

.PHONY: all deps deps-run configure build run test check demo install deb bench format fuzz clean

all: build

deps:
	@scripts/install-deps.sh test

deps-run:
	@scripts/install-deps.sh run

configure: deps-run
	@cmake -S . -B build -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null

# The same script builds for make demo and the screenshots, so the commands work in any order.
build: deps-run
	@BUILD_TYPE=$(BUILD_TYPE) JOBS=$(JOBS) scripts/build-targets.sh kestrovane-cashdrawer

run: build
	./build/kestrovane-cashdrawer

test: deps
	@scripts/test.sh

check: deps
	@scripts/test.sh --quick

# The service under an emulated drawer, for trying the API without hardware.
demo: deps
	@scripts/demo.sh

# Desktop entry and login autostart for the current user.
install: build
	@scripts/install-desktop.sh

# The Debian package, in build-deb/ (checked with lintian).
deb: deps
	@scripts/build-deb.sh

# Benchmarks: print figures (needs wrk and nginx, installed on demand).
bench: deps
	@scripts/bench.sh

# Run each libFuzzer target for FUZZ_SECONDS (default 600) from its seed corpus.
FUZZ_SECONDS ?= 600
fuzz: deps
	@scripts/fuzz.sh $(FUZZ_SECONDS)

# Lay out every C++ file with clang-format (make test checks the layout).
format: deps
	@scripts/format.sh

clean:
	rm -rf build build-asan build-tsan build-tsa build-fuzz build-deb
