#!/usr/bin/env bash
# Sets up a fresh machine, builds, and starts a virtual KIPPO with Tobrik
# beside it. A new KIPPO (a new flash image) comes with a few sample files.
# The arguments go to kippoemu; closing Tobrik stops the KIPPO.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

build/emulator/kippoemu --samples "$@" &
emulator=$!
trap 'kill "$emulator" 2>/dev/null || true; wait "$emulator" 2>/dev/null || true' EXIT
# kippoemu that stops at once (a bad option, --help) starts no Tobrik.
sleep 0.5
if ! kill -0 "$emulator" 2>/dev/null; then
  set +e
  wait "$emulator"
  code=$?
  trap - EXIT
  exit $code
fi

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}${QT_QPA_PLATFORM:-}" ]; then
  echo "run: no display; Tobrik runs on a virtual X server (xvfb-run)" >&2
  xvfb-run -a build/app/Tobrik
else
  build/app/Tobrik
fi
