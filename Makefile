# Entry points for people and CI. `make run` and `make test` each set up everything first.
.PHONY: deps run test build-app build-dev build-release package screenshots lab-up lab-down demo \
	bench fuzz clean windows test-windows windows-package screenshots-windows test-tsan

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
	$(MAKE) test-tsan
	$(MAKE) fuzz-smoke
	$(MAKE) test-windows

# The dashboard's suites under ThreadSanitizer: its jobs run on threads of their own.
test-tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan
	ctest --preset tsan

# Windows programs (kvr-ip-scanner.exe, kvrctl.exe, ...) cross-built with mingw-w64 into build/windows.
windows: deps
	cmake --preset windows
	cmake --build --preset windows

# build/windows/package/kvr-ip-scanner-VERSION-setup.exe (NSIS) and a zip of the same programs.
windows-package: windows
	cmake --build --preset windows --target kvr_windows_package

# The Windows build's unit suites and its packages under wine; the kvrctl end-to-end suite and the
# dashboard's API suite driving kvrctl.exe (serve) under wine against the Linux kvr-sim on loopback;
# then the simulator's suite against kvr-sim.exe under wine.
WIN_KVRCTL := KVRCTL=$(CURDIR)/build/windows/apps/kvrctl/kvrctl.exe \
	KVRCTL_EMULATOR=$(CURDIR)/build/windows/wine-run.sh
# kvrctl.exe serve keeps its state file in the prefix's %APPDATA% (wine sets it from the prefix).
WIN_KVRCTL_STATE := KVRCTL_STATE_FILE=$(CURDIR)/build/windows/wineprefix/drive_c/users/$(shell id -un)/AppData/Roaming/kvr-ip-scanner/dashboard.json
# ...and its site store there too.
WIN_KVRCTL_SITES := KVRCTL_SITE_STORE=$(CURDIR)/build/windows/wineprefix/drive_c/users/$(shell id -un)/AppData/Roaming/kvr/sites.db
WIN_KVR_SIM := KVR_SIM_PROGRAM=$(CURDIR)/build/windows/apps/kvr-sim/kvr-sim.exe \
	KVR_SIM_EMULATOR=$(CURDIR)/build/windows/wine-run.sh
WIN_SIM_KVRCTL_TESTS := KvrctlCli.Scan*:KvrctlCli.Info*:KvrctlCli.BatchSet*:KvrctlCli.FromCsv*:KvrctlCli.Firmware*
test-windows: windows-package build-dev
	KVR_REQUIRE_WINDOWS_PACKAGE=1 ctest --preset windows
	env $(WIN_KVRCTL) ctest --preset dev -R '^kvrctl_cli_test$$'
	env $(WIN_KVRCTL) $(WIN_KVRCTL_SITES) ctest --preset dev -R '^kvrctl_site_test$$'
	env $(WIN_KVRCTL) $(WIN_KVRCTL_SITES) ctest --preset dev -R '^kvrctl_restore_test$$'
	env $(WIN_KVRCTL) $(WIN_KVRCTL_STATE) $(WIN_KVRCTL_SITES) ctest --preset dev -R '^dashboard_api_test$$'
	# The scan on a real link: kvrctl.exe under wine inside the lab's namespace, after the loopback
	# suite (one wine prefix serves one network namespace at a time).
	env $(WIN_KVRCTL) ctest --preset dev -R '^kvrctl_lab_test$$'
	env $(WIN_KVR_SIM) ctest --preset dev -R '^sim_test$$'
	# kvr-sim.exe as the devices of the Linux kvrctl: scan, info, set, CSV and firmware.
	env $(WIN_KVR_SIM) GTEST_FILTER='$(WIN_SIM_KVRCTL_TESTS)' ctest --preset dev -R '^kvrctl_cli_test$$'

# A short run of each fuzzer (clang, libFuzzer with ASan + UBSan), seeded with its committed
# corpus under fuzz/corpus/; what it finds new goes to build/fuzz/corpus/ (copy an input that
# matters into fuzz/corpus/ so that the test suite replays it on every run).
FUZZ_TARGETS := protocol:20 csv:10 sim_request:10 dashboard_request:10
.PHONY: fuzz-smoke
fuzz-smoke: deps
	cmake --preset fuzz
	cmake --build --preset fuzz --target $(foreach t,$(FUZZ_TARGETS),$(firstword $(subst :, ,$(t)))_fuzz)
	set -e; for t in $(FUZZ_TARGETS); do \
	  name=$${t%%:*}; seconds=$${t##*:}; mkdir -p build/fuzz/corpus/$$name; \
	  ./build/fuzz/fuzz/$${name}_fuzz -max_total_time=$$seconds -max_len=4096 \
	    build/fuzz/corpus/$$name fuzz/corpus/$$name; \
	done

# The lab needs root for its network namespaces; the build does not.
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
LAB_ENV = LAB_DEVICES="$(LAB_DEVICES)" LAB_PREFIX="$(LAB_PREFIX)" LAB_STATE="$(LAB_STATE)" \
	LAB_BITS="$(LAB_BITS)" \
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

# Renders both Win32 windows under wine on a private X display to docs/form3-windows.png and
# docs/form1-windows.png.
screenshots-windows: deps
	cmake --preset windows
	cmake --build --preset windows --target kvr-ip-scanner-screenshots
	rm -rf build/windows/screenshots && mkdir -p build/windows/screenshots
	xvfb-run -a -s "-screen 0 1280x1024x24" ./build/windows/wine-run.sh \
		build/windows/apps/kvr-ip-scanner/kvr-ip-scanner-screenshots.exe \
		"Z:$(CURDIR)/build/windows/screenshots"
	for f in form3 form1; do python3 cmake/png_convert.py png \
		build/windows/screenshots/$$f-windows.bmp docs/$$f-windows.png || exit 1; done

clean:
	rm -rf build
