#!/usr/bin/env bash
# Installs the Debian 12 packages the program, its tests and its demo need. Idempotent and quick
# when everything is there already.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config ccache
  # A faster linker than ld.bfd for the forty-odd test programs (the build picks it up itself).
  lld
  # The test build's compiler: Clang compiles the sanitizer build in well under half of GCC's time.
  # The package, and with it the Release warnings, stays GCC's.
  clang libclang-rt-14-dev
  qt6-base-dev libqt6sql6-sqlite libqt6sql6-odbc qt6-gtk-platformtheme
  unixodbc-dev tdsodbc odbc-postgresql postgresql
  libcups2-dev cups cups-client cups-bsd
  libcurl4-openssl-dev nlohmann-json3-dev openssl
  fonts-liberation fonts-noto-core poppler-utils sqlite3
  # ICU: Arabic shaping, bidi order and code pages of the ESC/POS text mode.
  libicu-dev
  xvfb xauth iproute2 nmap python3 strace
  # The monitoring endpoint (Qt's HTTP server needs the WebSockets package to be found by CMake)
  # and promtool, which checks its metrics in the tests.
  qt6-httpserver-dev qt6-websockets-dev prometheus
  # The web console: its password hashes and certificate (OpenSSL), and its tests in a real
  # browser (headless chromium driven by Selenium).
  libssl-dev chromium chromium-driver python3-selenium
  # The package and its check; systemd brings systemd-analyze and does not become the init
  # system where another one runs (a container).
  dpkg-dev file lintian systemd help2man
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# The package starts the machine's own CUPS and PostgreSQL; the tests use private ones and never
# touch those.
