#pragma once

#include <QDateTime>
#include <QLocale>
#include <QPixmap>
#include <QString>

class QLabel;
class QWidget;

// What the splash and About windows say about the running program: its version, when its
// executable was last written, and its emblem, and the labels they show it on. User-interface
// thread only (the emblem is a pixmap, the labels are widgets).

// "4.0.0 Build 1250": major, minor, release and build of the version compiled into the program.
QString GetAppVersionStr();
// "Version 4.0.0 Build 1250".
QString VersionLine();

// The last-write time of the program's executable, in local time.
QDateTime ProgramFileTime();
// "Last updated on dd/MM/yyyy HH:mm" with the locale's date and time separators standing for "/"
// and ":" (so 28.11.2026 where the system writes dates with dots).
QString LastUpdatedLine(const QDateTime& written, const QLocale& locale = QLocale::system());

// A bold label for one of the lines about the program, owned by parent; a pointSize above 0
// sets its size, otherwise it keeps the window's.
QLabel* ProgramInfoLabel(const QString& text, QWidget* parent, int pointSize = 0);

// The program's emblem, drawn at the given size in pixels (square). Used as the window and tray
// icon and in the splash and About windows.
QPixmap MarjolaEmblem(int size);
