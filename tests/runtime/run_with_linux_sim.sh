#!/bin/sh
# Runs a command (a Windows test program under wine) while one Linux kvr-sim serves on ADDRESS,
# port 13577, with a short idle time-out; the command finds the address in KVR_SIM_ADDRESS.
# Skips (exit 77) when the Linux simulator has not been built.
#
#   run_with_linux_sim.sh SIM ADDRESS COMMAND [ARG...]
set -u
sim=$1
address=$2
shift 2
if [ ! -x "$sim" ]; then
  echo "skipped: no Linux kvr-sim at $sim (cmake --build --preset dev --target kvr-sim)"
  exit 77
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/kvr-win-sim-XXXXXX") || exit 1
pid=
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null
    i=0
    while kill -0 "$pid" 2>/dev/null && [ "$i" -lt 50 ]; do
      sleep 0.1
      i=$((i + 1))
    done
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# Ends by itself should this script be killed before it can stop it.
timeout 600 "$sim" --address "$address" --flash-dir "$dir/flash" --idle-ms 800 \
  >"$dir/output.txt" 2>&1 &
pid=$!
i=0
until grep -q "listening on" "$dir/output.txt"; do
  if ! kill -0 "$pid" 2>/dev/null || [ "$i" -ge 100 ]; then
    echo "kvr-sim did not start:"
    cat "$dir/output.txt"
    exit 1
  fi
  sleep 0.1
  i=$((i + 1))
done
KVR_SIM_ADDRESS=$address "$@"
exit $?
