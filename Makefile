# The two entry points: `make run` starts Birch Run, `make test` runs every test.
# `make install` puts it under PREFIX (AUTOSTART=1 adds a login entry); `make package` builds the
# signed update package (SIGNING_KEY=path of the minisign secret key), named for this machine's
# architecture.
JOBS ?= $(shell nproc)
PREFIX ?= $(HOME)/.local
VERSION := $(shell awk '/^project.birch_run VERSION/ {print $$3}' CMakeLists.txt)
PLATFORM := $(shell scripts/release-platform)
PACKAGE := build/release/birch_run-$(VERSION)-$(PLATFORM).tar.gz

.PHONY: deps run test test-debug test-asan build clean bench install package

deps:
	scripts/install-deps

# Only the program and the files it installs; the tests and benchmarks are built by `test` and `bench`.
build: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target birch_app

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

install: build
	BIRCH_AUTOSTART=$(AUTOSTART) cmake --install build/release --prefix "$(PREFIX)" --strip

package: build
	@test -n "$(SIGNING_KEY)" || { echo "make package: set SIGNING_KEY to the minisign secret key's path"; exit 1; }
	@test -n "$(PLATFORM)" || { echo "make package: no platform name for this machine"; exit 1; }
	rm -rf build/release/package-tree
	BIRCH_PACKAGE_TREE=1 cmake --install build/release --prefix build/release/package-tree --strip
	tar -C build/release/package-tree --sort=name --owner=0 --group=0 --numeric-owner -czf $(PACKAGE) .
	scripts/sign-release "$(SIGNING_KEY)" $(PACKAGE)

clean:
	rm -rf build
