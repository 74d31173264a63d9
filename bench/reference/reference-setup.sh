#!/usr/bin/env bash
# Installs the reference library for the benchmarks with the interop harness's installer; a
# failure (no network) only leaves the benchmarks without the reference's figures, so the build
# goes on.
# Usage: reference-setup.sh <tests/interop source dir> <install dir>
if ! bash "$1/npm-setup.sh" "$1" "$2" >/dev/null 2>&1; then
  echo "bench: the reference library could not be installed; its figures will be missing"
fi
exit 0
