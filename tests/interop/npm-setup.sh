#!/usr/bin/env bash
# Installs the pinned npm packages of the interop harness into a build folder, once: a stamp
# beside node_modules remembers which lock file was installed, so later runs skip `npm ci`.
# Usage: npm-setup.sh <source dir with package.json and package-lock.json> <install dir>
set -euo pipefail
src="$1"
dest="$2"
mkdir -p "$dest"
stamp="$dest/node_modules/.ovla-installed-lock"
if [ -f "$stamp" ] && cmp -s "$stamp" "$src/package-lock.json" && cmp -s "$dest/package.json" "$src/package.json"; then
  echo "interop: node_modules is current"
  exit 0
fi
cp "$src/package.json" "$src/package-lock.json" "$dest/"
cd "$dest"
npm ci --no-audit --no-fund --ignore-scripts --loglevel=error
cp "$src/package-lock.json" "$stamp"
echo "interop: installed node_modules"
