#!/usr/bin/env bash
# Installs the reference tracker of the benchmark from the npm registry into
# this folder's node_modules (not part of the build or the tests; git ignores
# node_modules). The version is pinned: iou_reference.js uses this version's
# option names (REF_VERSION=x.y.z overrides it at your own risk).
set -euo pipefail
cd "$(dirname "$0")"
VERSION="${REF_VERSION:-0.9.1}"
npm install --no-save --no-package-lock --prefix . "node-moving-things-tracker@${VERSION}"
