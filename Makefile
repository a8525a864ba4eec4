# The two entry points: `make run` starts Birch Run, `make test` runs every test.
JOBS ?= $(shell nproc)

.PHONY: deps run test test-debug test-asan build clean bench

deps:
	scripts/install-deps

build: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

run: build
	scripts/run-app build/release

test: deps test-debug test-asan

test-debug:
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS)
	scripts/run-tests debug

test-asan:
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	scripts/run-tests asan

bench: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	@echo "benchmarks are in build/release/bench: run each *_bench program"

clean:
	rm -rf build
