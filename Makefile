# The two commands of the README: `make run` starts the application, `make test` builds and runs
# every test; both install what they need first (scripts/bootstrap). `make bench` builds the
# benchmarks.
BUILD ?= build
JOBS ?= $(shell nproc)
# Warnings are errors with the project's compiler (g++ 12) and in CI (.ci/run sets WERROR=ON); with
# another compiler they are only reported unless WERROR=ON is given.
WERROR ?=

.PHONY: bootstrap configure build test bench run clean

bootstrap:
	scripts/bootstrap

configure: bootstrap
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(if $(WERROR),-DKESTROVA_WERROR=$(WERROR))

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# ctest, with the fuzz build beside it at a low priority, then the fuzz budget run (scripts/run-tests).
test: build
	scripts/check-layers
	scripts/run-tests $(BUILD) $(JOBS) $(FUZZ_SECONDS)

# The benchmark programs (build/bin/bench_*), run by hand.
bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks

run: build
	$(BUILD)/bin/kestrova

clean:
	rm -rf $(BUILD)
