#!/usr/bin/env bash
# Installs the reference tracker of the benchmark from the npm registry into
# this folder's node_modules (not part of the build or the tests).
set -euo pipefail
cd "$(dirname "$0")"
VERSION="${REF_VERSION:-latest}"
npm install --no-save --prefix . "node-moving-things-tracker@${VERSION}"
