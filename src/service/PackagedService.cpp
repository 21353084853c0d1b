/*
 * Decides where a command run without the service takes its settings from, and, when they are the
 * packaged service's, makes the process stand in for it. ChooseCommandSettings keeps the caller's
 * own settings when any exist; otherwise, for root or an administrator, it switches to the
 * packaged settings if stat can reach them, and for root picks the owner of the service's state
 * folder as the user. StandInForService then takes that user's identity and points the environment
 * at the service's folders.
 */
#include "service/PackagedService.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cerrno>
#include <optional>
#include <vector>

#include "data/SettingsStore.h"
#include "service/UnixSocket.h"

namespace {

const char* const KServiceFolderName = "marjola-printing-server";

struct TAccount {
  QByteArray Name;
  uid_t Uid = 0;
  gid_t Gid = 0;
};

std::optional<TAccount> AccountOf(const passwd* entry) {
  if (!entry) return std::nullopt;
  return TAccount{QByteArray(entry->pw_name), entry->pw_uid, entry->pw_gid};
}

std::optional<TAccount> AccountNamed(const QByteArray& name) {
  // A fixed 16 KiB buffer holds the entry's strings; a lookup that needs more fails and is treated
  // like an unknown user.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(name.constData(), &entry, buffer.data(), buffer.size(), &found) != 0)
    return std::nullopt;
  // A zero return with found left null means no such user, which AccountOf also turns into
  // nothing.
  return AccountOf(found);
}

std::optional<TAccount> AccountWithUid(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0) return std::nullopt;
  return AccountOf(found);
}

// The identity whose files the packaged service's are: the owner of its state folder (systemd
// gives it to the unit's user), else the package's service user.
std::optional<TAccount> ServiceAccount(const TPackagedService& service) {
  struct stat info {};
  // A root-owned or unreadable folder falls through to the package's service user.
  if (::stat(QFile::encodeName(service.StateFolder).constData(), &info) == 0 && info.st_uid != 0) {
    if (std::optional<TAccount> owner = AccountWithUid(info.st_uid)) return owner;
    // An owner without a passwd entry still gets an account, named by its number (uid 1001 gives
    // "1001") with the folder's group; StandInForService reads such a name back as a number.
    return TAccount{QByteArray::number(qulonglong(info.st_uid)), info.st_uid, info.st_gid};
  }
  return AccountNamed(QByteArrayLiteral(MARJOLA_SERVICE_USER));
}

bool InAdministratorsGroup() {
  const QByteArray name = QByteArrayLiteral(MARJOLA_ADMIN_GROUP);
  const group* entry = ::getgrnam(name.constData());
  if (!entry) return false;
  // The effective group counts first, then the supplementary list; getgroups with 0 only returns
  // how many there are.
  if (::getegid() == entry->gr_gid) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int filled = ::getgroups(count, groups.data());
  for (int i = 0; i < filled; ++i) {
    if (groups[size_t(i)] == entry->gr_gid) return true;
  }
  return false;
}

}  // namespace

TPackagedService TPackagedService::Locate() {
  // Trailing slashes are cut so "/tmp/root/" gives
  // "/tmp/root/etc/marjola-printing-server/settings.ini"; an unset variable leaves the real system
  // paths.
  QString root = qEnvironmentVariable("MARJOLA_SYSTEM_ROOT");
  while (root.endsWith(QLatin1Char('/'))) root.chop(1);
  const QString folder = QString::fromLatin1(KServiceFolderName);
  TPackagedService service;
  service.SettingsFile = root + QStringLiteral("/etc/") + folder + QStringLiteral("/settings.ini");
  service.StateFolder = root + QStringLiteral("/var/lib/") + folder;
  service.LogFolder = root + QStringLiteral("/var/log/") + folder;
  service.CacheFolder = root + QStringLiteral("/var/cache/") + folder;
  service.ControlSocket = root + QStringLiteral("/run/") + folder + QStringLiteral("/control");
  return service;
}

TCommandSettings ChooseCommandSettings() {
  TCommandSettings choice;
  choice.SettingsFile = TSettingsStore::DefaultFilePath();
  // Settings of their own, chosen or found, always win.
  if (!qEnvironmentVariableIsEmpty("MARJOLA_SETTINGS_FILE")) return choice;
  if (QFileInfo::exists(choice.SettingsFile)) return choice;
  const bool root = ::geteuid() == 0;
  // Other users keep the default path even when the packaged settings exist.
  if (!root && !InAdministratorsGroup()) return choice;
  choice.Service = TPackagedService::Locate();
  struct stat info {};
  // A stat failure keeps the default settings: only EACCES, folders closed to the caller, adds a
  // Problem, while ENOENT just means no packaged service; errno is read right after stat.
  if (::stat(QFile::encodeName(choice.Service.SettingsFile).constData(), &info) != 0) {
    if (errno == EACCES) {
      choice.Problem = QStringLiteral(
                           "The printing service is not running, and its settings %1 can be read "
                           "only by root and the service: run the command with sudo; nothing was "
                           "done.")
                           .arg(choice.Service.SettingsFile);
    }
    return choice;
  }
  choice.Packaged = true;
  choice.SettingsFile = choice.Service.SettingsFile;
  // Only root changes identity; an administrator keeps their own, so User stays empty.
  if (root) {
    if (const std::optional<TAccount> account = ServiceAccount(choice.Service))
      choice.User = QString::fromLocal8Bit(account->Name);
  }
  return choice;
}

TStandIn StandInForService(const TCommandSettings& settings) {
  TStandIn standIn;
  // A non-packaged choice leaves the environment and identity untouched and returns an empty
  // TStandIn.
  if (!settings.Packaged) return standIn;
  const TPackagedService& service = settings.Service;
  QString as;
  if (!settings.User.isEmpty()) {
    const QByteArray name = settings.User.toLocal8Bit();
    std::optional<TAccount> account = AccountNamed(name);
    if (!account) {
      bool numeric = false;
      // A user with no passwd entry but a numeric name, as ServiceAccount can give, is taken as
      // that uid, with the same number as group.
      const uint uid = settings.User.toUInt(&numeric);
      if (numeric) account = TAccount{name, uid_t(uid), uid_t(uid)};
    }
    // Groups first (the service's lp and dialout, for its printers), then the group, then the
    // user: once the user is taken, nothing else may be.
    const bool groups =
        account && (AccountNamed(name) ? ::initgroups(name.constData(), account->Gid)
                                       : ::setgroups(0, nullptr)) == 0;
    // Without a passwd entry there is no group list to load, so the supplementary groups are
    // cleared with setgroups(0) instead of initgroups; getuid is checked again to confirm the
    // switch held.
    if (!account || !groups || ::setgid(account->Gid) != 0 || ::setuid(account->Uid) != 0 ||
        ::getuid() != account->Uid) {
      standIn.Problem = QStringLiteral(
                            "The printing service is not running, and its user %1 "
                            "cannot be taken to stand in for it (%2); nothing was done.")
                            .arg(settings.User, UnixSocket::ErrorText(errno));
      return standIn;
    }
    as = QStringLiteral(", as its user %1").arg(settings.User);
    // A runtime folder of the identity taken: root's is no use to it.
    standIn.RuntimeFolder = std::make_shared<QTemporaryDir>(
        QDir::tempPath() + QStringLiteral("/marjola-command-XXXXXX"));
    // The folder is made after setuid, so it belongs to the user taken; when it cannot be made,
    // XDG_RUNTIME_DIR is left as it was.
    if (standIn.RuntimeFolder->isValid())
      qputenv("XDG_RUNTIME_DIR", QFile::encodeName(standIn.RuntimeFolder->path()));
  }
  // Everything the command writes goes where the service writes it; nothing into a home.
  const auto set = [](const char* name, const QString& value) {
    qputenv(name, QFile::encodeName(value));
  };
  set("MARJOLA_SETTINGS_FILE", service.SettingsFile);
  set("MARJOLA_STATE_DIR", service.StateFolder);
  set("MARJOLA_LOG_DIR", service.LogFolder);
  set("MARJOLA_UPDATES_DIR", service.CacheFolder);
  set("HOME", service.StateFolder);
  set("XDG_CACHE_HOME", service.CacheFolder);
  set("XDG_CONFIG_HOME", service.StateFolder + QStringLiteral("/.config"));
  set("XDG_STATE_HOME", service.StateFolder);
  set("XDG_DATA_HOME", service.StateFolder + QStringLiteral("/.local/share"));
  // as is empty when the identity stays, so an administrator's notice names no user.
  standIn.Notice = QStringLiteral(
                       "The printing service is not running: this command uses its settings %1, "
                       "its print journal and its log%2.")
                       .arg(service.SettingsFile, as);
  return standIn;
}
