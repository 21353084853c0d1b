#!/usr/bin/env bash
# Builds the Debian package of the printing server and prints its path.
#   tools/package.sh            a Release build in ./build-release (the demo's build folder)
#   tools/package.sh FOLDER     the build in FOLDER, as it is configured (the test command
#                               packages its own build this way)
# The package installs to /usr; its dependencies are computed from the binary (dpkg-shlibdeps).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

"$root/tools/install-deps.sh"
if [ $# -ge 1 ]; then
  build=$(realpath -m "$1")
else
  build=$root/build-release
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARJOLA_BUILD_TESTS=OFF \
    -DMARJOLA_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target marjola-printing-server marjola_reports marjola_package_docs >/dev/null

rm -rf "$build/package"
(cd "$build" && cpack -G DEB --config CPackConfig.cmake >&2)
ls "$build"/package/marjola-printing-server_*.deb
