/*
 * Decides the program's folders from the executable's location and the environment. Layout() runs
 * FindLayout once and caches whether the program is installed. Each getter then calls
 * DecideFolders with the current environment. For each folder, that takes the first non-empty of
 * the MARJOLA_* override, the systemd folder, and a default beside the program or below the XDG
 * bases.
 */
#include "core/ProgramPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace {

const QLatin1String ShareFolderName("marjola-printing-server");
const QLatin1String UserFolderName("marjola-rms");

QString WithSeparator(QString folder) {
  if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
  return folder;
}

// systemd hands over one path per directory of the unit, separated by ":"; the unit names one.
QString SystemdFolder(const QProcessEnvironment& environment, const QString& name) {
  // A value "/var/log/a:/var/log/b" gives "/var/log/a"; an unset variable gives an empty string,
  // which FirstOf passes over.
  return environment.value(name).section(QLatin1Char(':'), 0, 0);
}

// A relative XDG base folder is invalid and must be ignored, as the base-directory rules say.
QString XdgBase(const QProcessEnvironment& environment, const QString& name,
                const QString& fallbackBelowHome) {
  const QString value = environment.value(name);
  // An empty or relative value falls through to the home default: XDG_STATE_HOME="state" gives
  // "$HOME/.local/state".
  if (QDir::isAbsolutePath(value)) return value;
  QString home = environment.value(QStringLiteral("HOME"));
  // Without HOME in the given environment, Qt's own home path is used.
  if (home.isEmpty()) home = QDir::homePath();
  return home + QLatin1Char('/') + fallbackBelowHome;
}

QString FirstOf(std::initializer_list<QString> candidates) {
  for (const QString& candidate : candidates) {
    if (!candidate.isEmpty()) return WithSeparator(QDir::cleanPath(candidate));
  }
  return {};
}

const ProgramPaths::TLayout& Layout() {
  // Computed on the first call only, since function-local static initialisation is thread-safe;
  // the program folder is not looked at again.
  static const ProgramPaths::TLayout layout =
      ProgramPaths::FindLayout(QCoreApplication::applicationDirPath());
  return layout;
}

ProgramPaths::TFolders Folders() {
  return ProgramPaths::DecideFolders(Layout(), QProcessEnvironment::systemEnvironment());
}

}  // namespace

namespace ProgramPaths {

TLayout FindLayout(const QString& programFolder) {
  TLayout layout;
  layout.ProgramFolder = WithSeparator(QDir::cleanPath(programFolder));
  // Only a Reports directory beside the program decides this; a file named Reports does not count.
  layout.Installed = !QFileInfo(layout.ProgramFolder + QStringLiteral("Reports")).isDir();
  return layout;
}

TFolders DecideFolders(const TLayout& layout, const QProcessEnvironment& environment) {
  const QString& program = layout.ProgramFolder;
  auto env = [&](const char* name) { return environment.value(QLatin1String(name)); };
  QString userState, userCache;
  // The XDG folders are computed only for an installed layout; otherwise they stay empty and
  // unused.
  if (layout.Installed) {
    userState =
        XdgBase(environment, QStringLiteral("XDG_STATE_HOME"), QStringLiteral(".local/state")) +
        QLatin1Char('/') + UserFolderName;
    userCache = XdgBase(environment, QStringLiteral("XDG_CACHE_HOME"), QStringLiteral(".cache")) +
                QLatin1Char('/') + UserFolderName;
  }

  TFolders folders;
  folders.Data =
      layout.Installed
          ? WithSeparator(QDir::cleanPath(program + QStringLiteral("../share/") + ShareFolderName))
          : program;
  folders.Logs = FirstOf(
      {env("MARJOLA_LOG_DIR"), SystemdFolder(environment, QStringLiteral("LOGS_DIRECTORY")),
       layout.Installed ? userState + QStringLiteral("/Logs") : program + QStringLiteral("Logs")});
  folders.Updates = FirstOf({env("MARJOLA_UPDATES_DIR"),
                             SystemdFolder(environment, QStringLiteral("CACHE_DIRECTORY")),
                             layout.Installed ? userCache + QStringLiteral("/Updates")
                                              : program + QStringLiteral("Updates")});
  folders.State = FirstOf({env("MARJOLA_STATE_DIR"),
                           SystemdFolder(environment, QStringLiteral("STATE_DIRECTORY")),
                           layout.Installed ? userState : program});
  return folders;
}

QString ProgramFolder() {
  return Layout().ProgramFolder;
}
QString DataFolder() {
  return Folders().Data;
}
QString ReportsFolder() {
  return DataFolder() + QStringLiteral("Reports/");
}
QString LogFolder() {
  return Folders().Logs;
}
QString UpdatesFolder() {
  return Folders().Updates;
}
QString StateFolder() {
  return Folders().State;
}

}  // namespace ProgramPaths
