#!/usr/bin/env bash
# Builds the Debian package from the build in FOLDER and checks it as an administrator would
# meet it: lintian reports no errors; systemd accepts the unit; unpacked into a throwaway root,
# the program from there prints the demo restaurant headless, reading its templates from the
# share folder and keeping its log and state in the folders systemd would hand the service.
# Nothing is installed on this machine. Usage: tools/check-package.sh FOLDER (CTest runs it).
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

deb=$("$root/tools/package.sh" "$build" | tail -n 1)
echo "Package: $deb"
dpkg-deb --info "$deb"

echo "== lintian"
# Errors fail the check; warnings are shown.
lintian --no-tag-display-limit "$deb" | tee "$work/lintian.txt" || true
if grep -q '^E:' "$work/lintian.txt"; then fail "lintian reports errors"; fi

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
  usr/lib/systemd/system/marjola-printing-server.service; do
  [ -e "$pkg/$file" ] || fail "the package lacks /$file"
done
[ ! -e "$pkg/usr/bin/Reports" ] || fail "templates beside the installed program"
unit=$pkg/usr/lib/systemd/system/marjola-printing-server.service
grep -qx 'ExecStart=/usr/bin/marjola-printing-server --headless' "$unit" ||
  fail "the unit does not start /usr/bin/marjola-printing-server --headless"
grep -q '^Depends:.*libqt6core6' "$work/control/control" || fail "no computed dependencies"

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
else
  echo "SKIPPED: systemd-analyze is not installed (no systemd here); the unit was not verified"
fi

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
  STATE_DIRECTORY="$service/state" \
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
