#pragma once

#include <QString>
#include <memory>

class QTemporaryDir;

// Where the packaged service keeps its settings and files, as its unit and package lay them out:
// /etc/marjola-printing-server/settings.ini, /var/lib, /var/log and /var/cache
// /marjola-printing-server, and its control socket in /run/marjola-printing-server. Below
// $MARJOLA_SYSTEM_ROOT when that is set (a throwaway root in tests). Any thread.
struct TPackagedService {
  QString SettingsFile;
  QString StateFolder;
  QString LogFolder;
  QString CacheFolder;
  QString ControlSocket;

  static TPackagedService Locate();
};

// The settings a command uses that the command line carries out itself (no service runs). A user
// with settings of their own (MARJOLA_SETTINGS_FILE, or a file at the default place) uses them.
// Root, or a member of the administrators' group, without settings of their own while the
// packaged service's settings exist uses the packaged service's settings, print journal and log
// instead: the command then stands in for the service, and the files it writes must stay the
// service's, so root takes the service user's identity for it, and nothing goes into the
// caller's home.
struct TCommandSettings {
  QString SettingsFile;
  bool Packaged = false;
  TPackagedService Service;
  // Root stands in for the service as this user (the owner of the service's state folder, else
  // the package's service user); empty when the identity stays.
  QString User;
  // Why the command cannot be carried out with any settings; empty when it can.
  QString Problem;
};
TCommandSettings ChooseCommandSettings();

// What taking the packaged service's place left to say and to clean up.
struct TStandIn {
  // For standard error: which settings the command uses, and as whom.
  QString Notice;
  // Why it cannot stand in (the identity could not be taken); the command then does nothing.
  QString Problem;
  // The runtime folder made for the identity taken, removed when this goes.
  std::shared_ptr<QTemporaryDir> RuntimeFolder;
};
// Points the process's environment at the packaged service's files and takes its user's
// identity (root only), when the choice is packaged; else does nothing. Before anything of the
// command is carried out, and before the window system's plugins are loaded.
TStandIn StandInForService(const TCommandSettings& settings);
