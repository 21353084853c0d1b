#pragma once

#include <QDateTime>
#include <QLocale>
#include <QPixmap>
#include <QString>

// What the splash and About windows say about the running program: its version, when its
// executable was last written, and its emblem. User-interface thread only (the emblem is a
// pixmap).

// "4.0.0 Build 1250": major, minor, release and build of the version compiled into the program.
QString GetAppVersionStr();
// "Version 4.0.0 Build 1250".
QString VersionLine();

// The last-write time of the program's executable, in local time.
QDateTime ProgramFileTime();
// "Last updated on dd/MM/yyyy HH:mm" with the locale's date and time separators standing for "/"
// and ":" (so 28.11.2026 where the system writes dates with dots).
QString LastUpdatedLine(const QDateTime& written, const QLocale& locale = QLocale::system());

// The program's emblem, drawn at the given size in pixels (square). Used as the window and tray
// icon and in the splash and About windows.
QPixmap MarjolaEmblem(int size);
