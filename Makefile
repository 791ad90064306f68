# Entry points for people and CI. `make run` and `make test` each set up everything first.
.PHONY: deps run test build-app build-dev build-release package screenshots lab-up lab-down demo \
	bench fuzz clean

deps:
	bash scripts/install-deps.sh

build-release: deps
	cmake --preset release
	cmake --build --preset release

build-dev: deps
	cmake --preset dev
	cmake --build --preset dev

# Only the desktop app and what it links, so the first window comes sooner.
build-app: deps
	cmake --preset release
	cmake --build --preset release --target kvr-ip-scanner

run: build-app
	./build/release/apps/kvr-ip-scanner/kvr-ip-scanner

# build/release/kvr-ip-scanner_VERSION_amd64.deb and a .tar.gz: the programs and their files only,
# from the release build.
package: deps
	cmake --preset release
	cmake --build --preset release --target kvr_package

# The package test checks the package built just before (and may not skip it).
test: build-dev package
	KVR_REQUIRE_PACKAGE=1 ctest --preset dev
	$(MAKE) fuzz-smoke

# A short run of the protocol fuzzer (clang, libFuzzer with ASan + UBSan).
.PHONY: fuzz-smoke
fuzz-smoke: deps
	cmake --preset fuzz
	cmake --build --preset fuzz --target protocol_fuzz
	./build/fuzz/fuzz/protocol_fuzz -max_total_time=20 -max_len=1024

# The lab needs root for its network namespaces; the build does not.
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
LAB_ENV = LAB_DEVICES="$(LAB_DEVICES)" LAB_PREFIX="$(LAB_PREFIX)" LAB_STATE="$(LAB_STATE)" \
	DISPLAY="$(DISPLAY)" WAYLAND_DISPLAY="$(WAYLAND_DISPLAY)" XAUTHORITY="$(XAUTHORITY)" \
	XDG_RUNTIME_DIR="$(XDG_RUNTIME_DIR)" QT_QPA_PLATFORM="$(QT_QPA_PLATFORM)"

lab-up: build-release
	$(SUDO) env $(LAB_ENV) bash scripts/lab.sh up

lab-down:
	$(SUDO) env $(LAB_ENV) bash scripts/lab.sh down

# Without a display there is no point in building first.
demo:
	@env $(LAB_ENV) bash scripts/lab.sh display
	$(MAKE) build-release
	$(SUDO) env $(LAB_ENV) bash scripts/lab.sh demo

# Renders both windows to docs/form3.png and docs/form1.png (no display needed).
screenshots: deps
	cmake --preset release
	cmake --build --preset release --target kvr-ip-scanner-screenshots
	QT_QPA_PLATFORM=offscreen QT_SCALE_FACTOR=1 ./build/release/apps/kvr-ip-scanner/kvr-ip-scanner-screenshots docs

clean:
	rm -rf build
