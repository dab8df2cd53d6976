#!/usr/bin/env bash
# Browser tests of the main page and the detail page: installs playwright-core
# from the lock file when needed, runs the tests in Debian's chromium and
# leaves screenshots of both pages in tests/e2e/artifacts/. Two suites: the
# pages against a fixture server (assemble.test.js checks first that it
# assembles them as the build does; pages.test.js, detail.test.js) and against
# the real program (real.test.js, needs VELTOSEND_BIN and root for the
# network namespaces it runs in). `run.sh fixture` or `run.sh real` runs one
# of the two (ctest runs them side by side); no argument runs both.
set -euo pipefail
which="${1:-all}"
case "$which" in all|fixture|real) ;; *) echo "usage: $0 [fixture|real]" >&2; exit 2 ;; esac
here="$(cd "$(dirname "$0")" && pwd)"
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
chromium="${VELTOSEND_CHROMIUM:-/usr/bin/chromium}"
if [ ! -x "$chromium" ]; then
  echo "e2e: $chromium not found; run 'make deps'" >&2
  exit 1
fi
# One install at a time: the two halves may start together.
exec 9>"$here/.npm-install.lock"
flock 9
if [ ! -f "$here/node_modules/playwright-core/package.json" ] ||
   [ "$here/package-lock.json" -nt "$here/node_modules/.package-lock.json" ]; then
  npm ci --prefix "$here" --no-audit --no-fund
fi
flock -u 9
cd "$here"
# A suite that fails is run once more, loudly: the pages react to timing
# (events dropped while a refresh is in flight), and a real fault fails twice.
suite() {
  node --test --test-concurrency=1 "$@" && return 0
  echo "e2e: $* failed; running it once more" >&2
  node --test --test-concurrency=1 "$@"
}
if [ "$which" != real ]; then
  suite assemble.test.js pages.test.js detail.test.js
  node screenshots.js >/dev/null
fi
if [ "$which" != fixture ]; then
  if [ -n "${VELTOSEND_BIN:-}" ]; then
    suite real.test.js content.test.js
    node screenshots-real.js >/dev/null
  else
    echo "e2e: VELTOSEND_BIN not set; the suite against the real program was skipped" >&2
  fi
fi
echo "e2e: screenshots in $here/artifacts"
