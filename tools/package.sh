#!/usr/bin/env bash
# Builds the Debian package of the printing server and prints its path.
#   tools/package.sh            the package build in ./build-package
#   tools/package.sh FOLDER     the package build in FOLDER (the package test keeps one beside the
#                               test build)
# With MARJOLA_PACKAGE_WERROR=ON (the package test sets it), a compiler warning fails the build:
# this optimised GCC build is where the test command meets the warnings only optimisation shows.
# The package's program is built as Debian builds its packages: optimised, with the
# distribution's hardening flags from dpkg-buildflags (stack protector, _FORTIFY_SOURCE, full
# RELRO with immediate binding), never from a test or sanitizer build. It installs to /usr; its
# dependencies are computed from the binary (dpkg-shlibdeps).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

"$root/tools/install-deps.sh"
build=$(realpath -m "${1:-$root/build-package}")
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# The package ships its program stripped (no -dbgsym package), so debug information would be made
# only to be thrown away: GCC generates the same code without it, in two thirds of the time.
export DEB_CXXFLAGS_MAINT_STRIP=-g
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
# CMAKE_BUILD_TYPE=None adds no flags of its own to those.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DMARJOLA_BUILD_TESTS=OFF \
  -DMARJOLA_BUILD_BENCH=OFF -DMARJOLA_SANITIZE=OFF \
  "-DMARJOLA_WERROR=${MARJOLA_PACKAGE_WERROR:-OFF}" "-DCMAKE_CXX_FLAGS=$cxxflags" \
  "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags" >/dev/null
cmake --build "$build" --target marjola-printing-server marjola_reports marjola_package_docs \
  marjola_man_page >/dev/null

rm -rf "$build/package"
(cd "$build" && cpack -G DEB --config CPackConfig.cmake >&2)
ls "$build"/package/marjola-printing-server_*.deb
