#!/usr/bin/env bash
# Builds the Debian package (in FOLDER/package-build, a hardened GCC build of its own beside the
# test build in FOLDER, with warnings as errors) and checks it as an administrator would meet it:
# lintian reports no errors and none of the warnings a Debian maintainer would fix; the program is
# hardened; systemd accepts the unit and rates its sandbox at 2.0 or better; unpacked into a
# throwaway root, the unit's command line without settings ends at once without touching the
# network, and the program prints the demo restaurant headless, reading its templates from the share
# folder and keeping its log and state in the folders systemd would hand the service. Nothing is
# installed on this machine.
# Usage: tools/check-package.sh FOLDER (CTest runs it).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${1:?usage: check-package.sh BUILD_FOLDER}")
source "$root/tools/lib/demo-restaurant.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

deb=$(MARJOLA_PACKAGE_WERROR=ON "$root/tools/package.sh" "$build/package-build" | tail -n 1)
echo "Package: $deb"
dpkg-deb --info "$deb"

echo "== lintian"
# Errors fail the check; warnings are shown.
lintian --tag-display-limit 0 "$deb" | tee "$work/lintian.txt" || true
if grep -q '^E:' "$work/lintian.txt"; then fail "lintian reports errors"; fi
for tag in command-with-path-in-maintainer-script copyright-without-copyright-notice \
  extended-description-line-too-long no-manual-page wrong-name-for-changelog-of-native-package; do
  if grep -q ": $tag" "$work/lintian.txt"; then fail "lintian warns: $tag"; fi
done

echo "== the package's files"
pkg=$work/root
dpkg-deb -x "$deb" "$pkg"
dpkg-deb -e "$deb" "$work/control"
for file in usr/bin/marjola-printing-server \
  usr/share/marjola-printing-server/Reports/en/rep_KitchenOrder.fr3 \
  usr/share/marjola-printing-server/Reports/mix/rep_KitchenVoid.fr3 \
  usr/share/marjola-printing-server/settings.ini.example \
  usr/share/applications/marjola-printing-server.desktop \
  usr/share/icons/hicolor/scalable/apps/marjola-printing-server.svg \
  usr/lib/systemd/system/marjola-printing-server.service \
  usr/share/man/man1/marjola-printing-server.1.gz; do
  [ -e "$pkg/$file" ] || fail "the package lacks /$file"
done
[ ! -e "$pkg/usr/bin/Reports" ] || fail "templates beside the installed program"
unit=$pkg/usr/lib/systemd/system/marjola-printing-server.service
grep -qx 'ExecStart=/usr/bin/marjola-printing-server --headless' "$unit" ||
  fail "the unit does not start /usr/bin/marjola-printing-server --headless"
grep -q '^Depends:.*libqt6core6' "$work/control/control" || fail "no computed dependencies"
for directive in RestartPreventExitStatus=78 UMask=0027 ProtectSystem=strict NoNewPrivileges=yes \
  SystemCallFilter=@system-service CapabilityBoundingSet=; do
  grep -qx "$directive" "$unit" || fail "the unit lacks $directive"
done

echo "== hardening of the program"
program=$pkg/usr/bin/marjola-printing-server
# Read whole first: grep -q ending a pipe early would fail it under pipefail.
segments=$(readelf -lW "$program")
dynamic=$(readelf -dW "$program")
symbols=$(readelf --dyn-syms -W "$program")
grep -q GNU_RELRO <<<"$segments" || fail "the program has no RELRO segment"
grep -Eq 'BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || fail "the program is not bound now"
grep -q '__stack_chk_fail' <<<"$symbols" || fail "no stack protector"
fortified=$(grep -Eo '__[a-z_]+_chk' <<<"$symbols" | grep -v '__stack_chk' | sort -u | tr '\n' ' ')
[ -n "$fortified" ] || fail "no FORTIFY functions in the program"
echo "RELRO, BIND_NOW, stack protector; fortified: $fortified"

echo "== systemd-analyze verify"
if command -v systemd-analyze >/dev/null; then
  # The unit as packaged, except that it starts the unpacked program, since verify wants the
  # program to exist. verify warns about a bad directive without failing, so any word about the
  # unit fails the check (words about the machine's own units do not).
  mkdir -p "$work/verify"
  sed "s|=/usr/bin/marjola-printing-server|=$pkg/usr/bin/marjola-printing-server|" "$unit" \
    >"$work/verify/marjola-printing-server.service"
  status=0
  SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no \
    "$work/verify/marjola-printing-server.service" >"$work/verify.txt" 2>&1 || status=$?
  cat "$work/verify.txt"
  if [ "$status" -ne 0 ] || grep -q marjola-printing-server "$work/verify.txt"; then
    fail "systemd-analyze verify rejects the unit"
  fi
  echo "systemd-analyze verify accepts the unit"
  exposure=$(systemd-analyze security --offline=true --no-pager \
    "$work/verify/marjola-printing-server.service" 2>&1 |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  echo "systemd-analyze security: exposure $exposure"
  [ -n "$exposure" ] || fail "systemd-analyze security gave no exposure level"
  awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "the unit's exposure $exposure is above 2.0"
else
  echo "SKIPPED: systemd-analyze is not installed (no systemd here); the unit was not verified"
fi

echo "== the unit's command line before the settings are filled in"
# The settings file as the package installs it (every value commented out), the unit's own
# environment: status 78 within a second, and not one connection over the network.
mkdir -p "$work/unconfigured/log"
cp "$pkg/usr/share/marjola-printing-server/settings.ini.example" "$work/unconfigured/settings.ini"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit" | sed "s|^/usr/bin/|$pkg/usr/bin/|")
mapfile -t unit_env < <(sed -n 's/^Environment=//p' "$unit")
tracer=()
if command -v strace >/dev/null; then
  tracer=(strace -f -qq -e trace=connect -o "$work/unconfigured/connect.trace")
fi
start=$(date +%s%N)
status=0
env "${unit_env[@]}" MARJOLA_SETTINGS_FILE="$work/unconfigured/settings.ini" \
  LOGS_DIRECTORY="$work/unconfigured/log" HOME="$work/home" \
  "${tracer[@]}" $exec_start 2>"$work/unconfigured/stderr.txt" || status=$?
took_ms=$((($(date +%s%N) - start) / 1000000))
cat "$work/unconfigured/stderr.txt"
[ "$status" -eq 78 ] || fail "unconfigured, the unit's command ended with status $status, not 78"
grep -q 'sets no Customer_ID' "$work/unconfigured/stderr.txt" || fail "it does not say what is missing"
if [ ${#tracer[@]} -gt 0 ]; then
  if grep -q 'AF_INET' "$work/unconfigured/connect.trace"; then
    fail "unconfigured, it connected: $(grep AF_INET "$work/unconfigured/connect.trace")"
  fi
else
  echo "SKIPPED: strace is not installed; connections were not traced"
fi
[ "$took_ms" -lt 1000 ] || fail "unconfigured, it took $took_ms ms to end"
echo "Status 78 after $took_ms ms, no connection"

echo "== the unpacked program on the demo restaurant"
version=$("$pkg/usr/bin/marjola-printing-server" --version)
echo "$version"
[[ $version == "Marjola Printing Server "* ]] || fail "--version answers \"$version\""
demo=$work/demo
make_demo_restaurant "$demo"
service=$work/service
mkdir -p "$service/log" "$service/cache" "$service/state" "$work/home"
# As systemd starts the unit: its folders in the systemd variables, no MARJOLA_*_DIR; a home of
# its own, so a wrong fallback would show there instead of touching the user's.
env -u MARJOLA_LOG_DIR -u MARJOLA_UPDATES_DIR -u MARJOLA_STATE_DIR -u XDG_STATE_HOME \
  -u XDG_CACHE_HOME HOME="$work/home" MARJOLA_SETTINGS_FILE="$demo/settings.ini" \
  LOGS_DIRECTORY="$service/log" CACHE_DIRECTORY="$service/cache" \
  STATE_DIRECTORY="$service/state" MARJOLA_CONTROL_SOCKET="$service/control" \
  "$pkg/usr/bin/marjola-printing-server" --headless --tick-ms 100 --exit-when-idle \
  2>"$work/stderr.txt" || fail "the unpacked program did not run the demo (exit status $?)"

tickets=$(find "$demo/tickets" -name '*.pdf' | wc -l)
echo "Tickets printed: $tickets"
[ "$tickets" -eq 7 ] || fail "expected 7 tickets, found $tickets"
log=$(ls "$service"/log/Log_*.txt 2>/dev/null | head -n 1)
[ -n "$log" ] || fail "no log in the LOGS_DIRECTORY folder"
grep -q 'Printing Order #1003 Using Printer: Pastry' "$log" || fail "the log lacks the orders"
grep -q 'Ready To Start Again' "$work/stderr.txt" || fail "standard error lacks the log lines"
[ -z "$(find "$work/home" -mindepth 1)" ] || fail "the program wrote into HOME: $(find "$work/home")"
[ ! -e "$pkg/usr/bin/Logs" ] || fail "the program wrote a log beside itself"
[ -s "$service/state/print-journal.sqlite" ] || fail "no print journal in the STATE_DIRECTORY folder"
echo "State folder: $(find "$service/state" -mindepth 1 | sed "s|$service/state/||" | tr '\n' ' ')"
echo "Log: $(basename "$log") in the LOGS_DIRECTORY folder"
echo "The package is good."
