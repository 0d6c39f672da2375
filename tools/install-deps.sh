#!/usr/bin/env bash
# Installs from Debian what building, testing and demonstrating Quenby needs,
# when it is missing. As root it runs apt-get; otherwise it says what to install.
# With the argument "bench" it adds what only `make bench` uses (JAGS, for the
# comparison with a general-purpose sampler).
set -eu
pkgs="r-base-dev r-cran-testthat r-cran-coda r-cran-knitr r-cran-rmarkdown r-cran-future.apply r-cran-roxygen2 qpdf"
[ "${1:-}" = bench ] && pkgs="$pkgs jags r-cran-rjags"
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ]; then
  echo "installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends $missing >/dev/null
else
  echo "Quenby needs these Debian packages; install them as root:" >&2
  echo "  apt-get update && apt-get install -y$missing" >&2
  exit 1
fi
