# The two commands of the README: `make run` starts the application, `make test` builds and runs
# every test. Both install what they need first (scripts/bootstrap).
BUILD ?= build
JOBS ?= $(shell nproc)
# Warnings are errors here and in CI; `make WERROR=OFF …` for a compiler that warns about more.
WERROR ?= ON

.PHONY: bootstrap configure build test run clean

bootstrap:
	scripts/bootstrap

configure: bootstrap
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVA_WERROR=$(WERROR)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	scripts/check-layers
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900

run: build
	$(BUILD)/bin/kestrova

clean:
	rm -rf $(BUILD)
