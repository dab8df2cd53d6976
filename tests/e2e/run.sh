#!/usr/bin/env bash
# Browser tests of the main page and the detail page: installs playwright-core
# from the lock file when needed, runs the tests in Debian's chromium and
# leaves screenshots of both pages in tests/e2e/artifacts/.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
chromium="${VELTOSEND_CHROMIUM:-/usr/bin/chromium}"
if [ ! -x "$chromium" ]; then
  echo "e2e: $chromium not found; run 'make deps'" >&2
  exit 1
fi
if [ ! -f "$here/node_modules/playwright-core/package.json" ] ||
   [ "$here/package-lock.json" -nt "$here/node_modules/.package-lock.json" ]; then
  npm ci --prefix "$here" --no-audit --no-fund
fi
cd "$here"
node --test --test-concurrency=1 pages.test.js detail.test.js
node screenshots.js >/dev/null
echo "e2e: screenshots in $here/artifacts"
