#!/usr/bin/env bash
# The main job on the embedded default: installs what is missing, builds the program, creates a
# demo restaurant in an embedded SQLite database (three stations, a menu, queued orders and one
# void), writes a settings file that points at it and at the PDF printer, runs the headless
# service until it has nothing left to print, and says where the tickets and the day's log are.
# Everything lives in one folder (default ./demo-run, or the first argument); the user's own
# settings, printers and logs are not touched.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
demo=$(realpath -m "${1:-$root/demo-run}")
build=${MARJOLA_BUILD_DIR:-$root/build-release}
source "$root/tools/lib/demo-restaurant.sh"

"$root/tools/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARJOLA_BUILD_TESTS=OFF -DMARJOLA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target marjola-printing-server

rm -rf "$demo"
make_demo_restaurant "$demo"
settings="$demo/settings.ini"

echo "Running the printing service on the demo restaurant..."
MARJOLA_SETTINGS_FILE="$settings" MARJOLA_LOG_DIR="$demo/logs" MARJOLA_STATE_DIR="$demo/state" \
  MARJOLA_CONTROL_SOCKET="$demo/control" \
  "$build/bin/marjola-printing-server" --headless --tick-ms 100 --exit-when-idle

echo
echo "Tickets, one folder per station:"
(cd "$demo/tickets" && find . -name '*.pdf' | sort | sed 's|^\./|  '"$demo"'/tickets/|')
echo "The day's log:"
ls "$demo"/logs/Log_*.txt | sed 's/^/  /'
echo
echo "Still queued for this outlet: $(sqlite3 "$demo/restaurant.db" 'select count(*) from ReadyToPrint where Customer_ID = 1')"
