#!/usr/bin/env bash
# Renders a screenshot of every window of the desktop program under a virtual X server (Xvfb):
# the splash, the main window running on a demo restaurant of eight stations with its log lines
# and the Bar's printer failing, the strip at 1024x600, the print history with the Bar's failed
# attempts, the database settings dialog, the outlet and printer windows, the printer window after
# a search of a loopback subnet (127.0.92.0/27), About, the test receipt's preview, when built the
# API status dialog, and a first start whose settings name no outlet; then the web console's
# pages in headless chromium (screenshot-tour/web_console_tour.py).
# The pictures go to tools/screenshots/ (kept out of the repository) or the folder given as the
# first argument. The demo restaurant, its settings, logs and tickets live in a temporary folder:
# the user's own settings, printers and logs are not touched, and every address the windows
# contact is on the loopback network.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$(realpath -m "${1:-$root/tools/screenshots}")
build=${MARJOLA_BUILD_DIR:-$root/build-screenshots}
source "$root/tools/lib/demo-restaurant.sh"

"$root/tools/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DMARJOLA_BUILD_TESTS=OFF -DMARJOLA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target marjola-screenshot-tour marjola-printing-server

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/runtime"
chmod 700 "$work/runtime"
# Discovery scans the loopback network only.
make_demo_restaurant "$work" "DiscoverySubnets=127.0.0."

# The cloud API and the local service point at closed loopback ports, so the API status dialog
# shows its failure texts without a packet leaving the machine.
cat >> "$work/settings.ini" <<INI

[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Api]
Api_Base_Url=http://127.0.0.1:9/api/v1/

[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Api Local]
Api_Local_Url=http://127.0.0.1:9/api/v1/
INI

# Five more stations, and the Bar's printer failing: a file stands where its folder would be.
sqlite3 "$work/restaurant.db" "insert into KitchenStations (Station_ID, Station_Name) values
  (4, 'Fryer'), (5, 'Salads'), (6, 'Pizza Oven'), (7, 'Sushi Counter'), (8, 'Coffee');"
touch "$work/tickets/Bar"
# The same restaurant on its first start: no outlet chosen yet.
grep -v -E '^(Customer_ID|Restaurant_ID|Outlet_ID)=' "$work/settings.ini" >"$work/first-start.ini"
chmod 600 "$work/first-start.ini"

echo "Rendering the windows into $out:"
env -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb \
  MARJOLA_SETTINGS_FILE="$work/settings.ini" MARJOLA_LOG_DIR="$work/logs" MARJOLA_STATE_DIR="$work/state" \
  MARJOLA_UPDATES_DIR="$work/updates" XDG_RUNTIME_DIR="$work/runtime" \
  xvfb-run --auto-servernum --server-args="-screen 0 1280x900x24" \
  "$build/bin/marjola-screenshot-tour" "$out" "$work/first-start.ini"

# The web console's pages, signed in, on a restaurant and in a browser of their own.
echo "Rendering the web console's pages into $out:"
/usr/bin/python3 "$root/tools/screenshot-tour/web_console_tour.py" \
  "$build/bin/marjola-printing-server" "$out"
