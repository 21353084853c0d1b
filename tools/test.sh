#!/usr/bin/env bash
# The test command: installs what is missing, builds with Clang, warnings as errors and the address
# and undefined-behaviour sanitizers, starts a throwaway PostgreSQL on 127.0.0.42:1433, and runs
# every test through CTest, as many at a time as the machine has cores. Private CUPS daemons and
# HTTP servers are started by the tests that need them. Nothing of the machine's own set-up
# (printers, databases, settings) is touched. The package test builds the program once more with
# GCC and Debian's flags, so both compilers' warnings fail the run.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${MARJOLA_TEST_BUILD_DIR:-$root/build-ci}

"$root/tools/install-deps.sh"

# Line tables are all the debug information the sanitizers' reports and a backtrace need, and a
# tenth of the compile time cheaper than -g. CMake keeps the compiler it found first: in a build
# folder configured for another one, its cache goes (the objects are then compiled again).
cache=$build/CMakeCache.txt
if [ -f "$cache" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++$' "$cache"; then
  rm -rf "$cache" "$build/CMakeFiles"
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
  -DMARJOLA_WERROR=ON -DMARJOLA_SANITIZE=ON >/dev/null
cmake --build "$build"

# A cluster that the caller started already (MARJOLA_TEST_PG_* exported) is used as it is.
if [ -z "${MARJOLA_TEST_PG_HOST:-}" ]; then
  # shellcheck source=testenv/postgres.sh
  source "$root/tools/testenv/postgres.sh"
  trap marjola_stop_postgres EXIT
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:detect_odr_violation=0:abort_on_error=1}
export MARJOLA_TEST_REQUIRE_PG=1
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Most tests wait on sockets, daemons and timers more than they compute; those that share the
# loopback port 1433 still run one at a time (their RESOURCE_LOCK).
ctest --test-dir "$build" --output-on-failure --timeout 600 -j "$(nproc)" "$@"
