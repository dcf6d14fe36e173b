#!/usr/bin/env bash
# Runs the administration page's browser suite (Debian's chromium through playwright-core, with
# node's own test runner) against the zolt-broker of a build directory (default: build).
# Screenshots go to <build>/browser-screenshots.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
export ZOLT_BROKER="$build/broker/src/main/zolt-broker"
export ZOLT_TEST_CONNECT="$build/broker/tests/zolt-test-connect"
export ZOLT_SCREENSHOT_DIR="$build/browser-screenshots"
cd broker/tests/browser
[ -d node_modules/playwright-core ] || PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
exec node --test --test-concurrency=1 portal.test.mjs
