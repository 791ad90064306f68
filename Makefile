# Entry points for people and CI. `make run` and `make test` each set up everything first.
.PHONY: deps run test build-dev build-release screenshots lab-up lab-down demo bench fuzz clean

deps:
	bash scripts/install-deps.sh

build-release: deps
	cmake --preset release
	cmake --build --preset release

build-dev: deps
	cmake --preset dev
	cmake --build --preset dev

run: build-release
	./build/release/apps/kvr-ip-scanner/kvr-ip-scanner

test: build-dev
	ctest --preset dev

clean:
	rm -rf build
