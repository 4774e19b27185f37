#!/usr/bin/env bash
# Installs what Kovrinda needs to build, run and test on a fresh Debian machine.
# Idempotent: when every package is present it changes nothing and needs no network.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  g++ cmake ninja-build pkg-config ccache
  libsqlcipher-dev sqlcipher libcpp-httplib-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
  liboath-dev libqrencode-dev libpng-dev libhowardhinnant-date-dev libspdlog-dev
  libpq-dev postgresql tzdata libmimalloc-dev
  libgtest-dev libgmock-dev libbenchmark-dev libboost1.81-dev python3-aiosmtpd
  nodejs npm chromium faketime zbar-tools
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# nodejs may come without Debian's npm package on some machines; npm on PATH is enough.
if [ ${#missing[@]} -gt 0 ] && command -v npm >/dev/null 2>&1; then
  kept=()
  for p in "${missing[@]}"; do [ "$p" = npm ] || [ "$p" = nodejs ] || kept+=("$p"); done
  missing=("${kept[@]+"${kept[@]}"}")
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Front-end packages, served from static/vendor so the till works offline.
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
fi
mkdir -p static/vendor
sync_dir() { # copy a package's dist folder when it changed
  local src=$1 dst=$2
  if [ ! -d "$dst" ] || [ -n "$(find "$src" -newer "$dst" -print -quit 2>/dev/null)" ]; then
    rm -rf "$dst"; mkdir -p "$(dirname "$dst")"; cp -r "$src" "$dst"; touch "$dst"
  fi
}
sync_dir node_modules/bootstrap/dist static/vendor/bootstrap
sync_dir node_modules/bootstrap-icons/font static/vendor/bootstrap-icons
sync_dir node_modules/chart.js/dist static/vendor/chart.js
