#pragma once

#include <QProcessEnvironment>
#include <QString>

// Where the program finds its templates and keeps its files. The layout is decided once, at the
// first call: a program with a Reports/ folder beside it (the build tree, a portable copy) keeps
// everything beside itself, as it always did; an installed program reads its templates from
// <prefix>/share/marjola-printing-server/ (found relative to the executable) and keeps its files
// in the places a Linux system gives it:
//
//   folder    override              under systemd     installed, below XDG folders
//   logs      MARJOLA_LOG_DIR       LOGS_DIRECTORY    $XDG_STATE_HOME/marjola-rms/Logs
//   updates   MARJOLA_UPDATES_DIR   CACHE_DIRECTORY   $XDG_CACHE_HOME/marjola-rms/Updates
//   state     MARJOLA_STATE_DIR     STATE_DIRECTORY   $XDG_STATE_HOME/marjola-rms
//
// In the build tree the last column is Logs/, Updates/ and the program's folder itself.
//
// An override wins over systemd's folder, which wins over the other two. XDG_STATE_HOME and
// XDG_CACHE_HOME default to ~/.local/state and ~/.cache. The environment is read at every call,
// so a test may move a folder while it runs. The folders are not created here: whoever writes
// into one creates it. Every answer ends with "/". Any thread may call these.
namespace ProgramPaths {

// The folder of the executable.
QString ProgramFolder();
// The folder that holds Reports/: the program's folder, or the installed share folder.
QString DataFolder();
// The shipped templates (en/, mix/).
QString ReportsFolder();
// The daily logs.
QString LogFolder();
// Downloaded installers.
QString UpdatesFolder();
// Files the service keeps from one run to the next, such as the print journal.
QString StateFolder();

// The rules above as pure functions, for the program's own use and for tests.
struct TLayout {
  QString ProgramFolder;
  // No Reports/ beside the program: it runs from an installed prefix.
  bool Installed = false;
};
struct TFolders {
  QString Data;
  QString Logs;
  QString Updates;
  QString State;
};
TLayout FindLayout(const QString& programFolder);
TFolders DecideFolders(const TLayout& layout, const QProcessEnvironment& environment);

}  // namespace ProgramPaths
