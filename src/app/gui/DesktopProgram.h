#pragma once

#include <QString>

class ILogSink;

// The desktop program's entry: one instance per user, the splash window while the main window and
// the data module are built, the "Marjola Modern" style, then the event loop until the main window
// closes. Runs on the QApplication that main() made. Returns the process's exit status (1 when
// another instance runs already).
int RunDesktopProgram();

// The check both modes make before anything starts. A settings file that exists but cannot be
// read would leave the program on its built-in defaults: another database server, an empty
// outlet, and a search of the LAN for a server that takes the default login. So such a file stops
// the program: which file and why goes to standard error and to `log`, and into an error box when
// `showMessageBox`; the answer is then false. A missing file is no fault (the defaults apply and
// the first save creates it), nor is a readable one. User-interface thread only.
bool SettingsFileUsable(const QString& settingsFile, ILogSink& log, bool showMessageBox);
