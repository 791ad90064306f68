#!/bin/sh
# Runs a test that shows windows under wine, in the window tests' own wine prefix and with a wine
# server of its own. Wine makes a prefix's desktop with the first program that needs one, on that
# program's display; a desktop made by a program without a display (an installer, a command-line
# test running beside) cannot show windows. The window tests share one prefix, one at a time.
#   wine_window_test.sh <wine-run.sh> COMMAND...
wine_run="$1"
shift
export KVR_WINEPREFIX="${KVR_WINEPREFIX:-$(dirname "$wine_run")/wineprefix-windows}"
"$wine_run" --end-server
"$@"
status=$?
"$wine_run" --end-server
exit $status
