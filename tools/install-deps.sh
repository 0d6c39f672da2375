#!/usr/bin/env bash
# Installs from Debian what building, testing and demonstrating Quenby needs,
# when it is missing. As root it runs apt-get; otherwise it says what to install.
# With the argument "bench" it adds what only `make bench` uses (JAGS, for the
# comparison with a general-purpose sampler).
# The web app's browser test also needs Chromium, Node.js and npm, and the npm
# packages pinned in tests/browser/package-lock.json: they are installed when
# possible; without them that one test is skipped (or fails, for the npm
# packages) and the rest of the suite still runs.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
pkgs="r-base-dev r-cran-testthat r-cran-coda r-cran-knitr r-cran-rmarkdown r-cran-future.apply r-cran-future.batchtools r-cran-callr r-cran-roxygen2 r-cran-shiny r-cran-bslib r-cran-readxl qpdf"
[ "${1:-}" = bench ] && pkgs="$pkgs jags r-cran-rjags"
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=""
for p in $pkgs; do installed "$p" || missing="$missing $p"; done
# node and npm may come from elsewhere than Debian (npm is part of some nodejs
# builds): ask for Debian's packages only when the commands are missing.
browser=""
installed chromium || browser="$browser chromium"
command -v node >/dev/null || browser="$browser nodejs"
command -v npm >/dev/null || browser="$browser npm"

if [ -n "$missing$browser" ]; then
  if [ "$(id -u)" = 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    if [ -n "$missing" ]; then
      echo "installing:$missing"
      apt-get install -y -qq --no-install-recommends $missing >/dev/null
    fi
    if [ -n "$browser" ]; then
      echo "installing for the browser test:$browser"
      apt-get install -y -qq --no-install-recommends $browser >/dev/null ||
        echo "could not install$browser: the browser test will be skipped" >&2
    fi
  elif [ -n "$missing" ]; then
    echo "Quenby needs these Debian packages; install them as root:" >&2
    echo "  apt-get update && apt-get install -y$missing" >&2
    exit 1
  else
    echo "the browser test needs$browser (apt-get install as root); it will be skipped" >&2
  fi
fi

# puppeteer-core from the lock file, without its browser download: the test
# drives Debian's chromium.
bdir="$top/tests/browser"
if [ -f "$bdir/package-lock.json" ] && command -v npm >/dev/null &&
   { [ ! -d "$bdir/node_modules/puppeteer-core" ] ||
     [ "$bdir/package-lock.json" -nt "$bdir/node_modules/.package-lock.json" ]; }; then
  echo "installing the browser test's npm packages (tests/browser)"
  (cd "$bdir" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error >/dev/null) ||
    echo "npm ci failed in tests/browser: the browser test will fail" >&2
fi
exit 0
