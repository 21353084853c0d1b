# Sourced by the tools that run the program on a demo restaurant; defines functions only.

# make_demo_restaurant FOLDER [DATABASE_SETTING...]
# Creates in FOLDER the demo restaurant of the test fixtures in an embedded SQLite database
# (restaurant.db: three stations, a menu, queued orders and one void), the tickets/ and logs/
# folders, and settings.ini, readable by the owner only, which points the program at outlet 1 of
# that database and at the PDF printer writing into tickets/. Each further argument is one more
# line of the database section (such as DiscoverySubnets=127.0.0.); callers may append sections
# of their own to settings.ini afterwards.
make_demo_restaurant() {
  local folder=$1
  shift
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  mkdir -p "$folder/tickets" "$folder/logs"
  cat "$root/tests/fixtures/schema_sqlite.sql" "$root/tests/fixtures/seed.sql" |
    sqlite3 "$folder/restaurant.db"
  {
    cat <<INI
[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server]
Customer_ID=1
Restaurant_ID=1
Outlet_ID=1

[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Database]
Driver=SQLite
Source=$folder/restaurant.db
INI
    if (($# > 0)); then printf '%s\n' "$@"; fi
    cat <<INI

[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Printing]
Backend=PDF
PdfFolder=$folder/tickets
INI
  } >"$folder/settings.ini"
  chmod 600 "$folder/settings.ini"
}
