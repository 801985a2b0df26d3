#!/usr/bin/env bash
# Installs the npm packages the tests need, pinned, into build/npm (outside the source tree's
# tracked files). The page tests look for axe-core there.
set -euo pipefail
cd "$(dirname "$0")/.."

axe_version=4.14.1
prefix=build/npm

installed=$(node -p "require('./$prefix/node_modules/axe-core/package.json').version" 2>/dev/null || true)
[ "$installed" = "$axe_version" ] && exit 0

echo "Installing axe-core $axe_version into $prefix"
mkdir -p "$prefix"
npm install --prefix "$prefix" --no-save --no-audit --no-fund --ignore-scripts \
  "axe-core@$axe_version"
