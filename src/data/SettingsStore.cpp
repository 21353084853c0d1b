#include "data/SettingsStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

bool SamePath(const QString& a, const QString& b) {
  return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool IsBelow(const QString& path, const QString& ancestor) {
  if (ancestor.isEmpty()) return true;
  return path.size() > ancestor.size() && path.at(ancestor.size()) == QLatin1Char('\\') &&
         path.startsWith(ancestor, Qt::CaseInsensitive);
}

// Decodes one line; nullopt when the bytes are not UTF-8, so that they can be kept untouched.
std::optional<QString> DecodeLine(const QByteArray& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

// Holds the exclusive lock of the settings file for one change. flock is tied to the open file,
// so a crashed process never leaves the lock behind.
class TFileLock {
 public:
  explicit TFileLock(const QString& lockPath) {
    FFd = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (FFd < 0) {
      throw ERegistryError(QStringLiteral("The settings lock file %1 cannot be opened: %2")
                               .arg(lockPath, QString::fromLocal8Bit(std::strerror(errno))));
    }
    while (::flock(FFd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(FFd);
      throw ERegistryError(QStringLiteral("The settings lock file %1 cannot be locked: %2")
                               .arg(lockPath, QString::fromLocal8Bit(std::strerror(error))));
    }
  }
  ~TFileLock() { ::close(FFd); }
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;

 private:
  int FFd = -1;
};

QString SystemError(int error) {
  return QString::fromLocal8Bit(std::strerror(error));
}

// Reads the whole file with plain system calls, so that a failure keeps the system's reason
// (a folder gives "Is a directory" at the first read, not at the open). A missing file is no
// failure: `exists` tells it apart.
bool ReadFile(const QString& path, bool* exists, QByteArray* bytes, QString* problem) {
  const QByteArray name = QFile::encodeName(path);
  const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    // A path through a file is as missing as a path to nothing; a folder that may not be
    // searched hides a file that may well be there.
    *exists = error != ENOENT && error != ENOTDIR;
    if (!*exists) return true;
    if (problem) *problem = SystemError(error);
    return false;
  }
  *exists = true;
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      if (problem) *problem = SystemError(error);
      return false;
    }
    bytes->append(buffer, count);
  }
  ::close(fd);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

QString TSettingsDocument::NormalizeKeyPath(const QString& path) {
  const QStringList parts = path.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
  if (parts.isEmpty()) return {};
  return QLatin1Char('\\') + parts.join(QLatin1Char('\\'));
}

QString TSettingsDocument::EscapeValue(const QString& value) {
  QString text;
  text.reserve(value.size());
  for (const QChar c : value) {
    if (c == QLatin1Char('\\')) {
      text += QLatin1String("\\\\");
    } else if (c == QLatin1Char('\r')) {
      text += QLatin1String("\\r");
    } else if (c == QLatin1Char('\n')) {
      text += QLatin1String("\\n");
    } else {
      text += c;
    }
  }
  return text;
}

QString TSettingsDocument::UnescapeValue(const QString& text) {
  QString value;
  value.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    if (c == QLatin1Char('\\') && i + 1 < text.size()) {
      const QChar next = text.at(i + 1);
      if (next == QLatin1Char('\\')) {
        value += QLatin1Char('\\');
        ++i;
        continue;
      }
      if (next == QLatin1Char('r')) {
        value += QLatin1Char('\r');
        ++i;
        continue;
      }
      if (next == QLatin1Char('n')) {
        value += QLatin1Char('\n');
        ++i;
        continue;
      }
    }
    value += c;
  }
  return value;
}

TSettingsDocument TSettingsDocument::Parse(const QByteArray& bytes,
                                           QList<TUnreadableLine>* unreadableLines) {
  TSettingsDocument document;
  QList<QByteArray> lines = bytes.split('\n');
  if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();

  TSection* current = nullptr;
  bool orphaned = false;
  auto keepAsItStands = [&](const QByteArray& raw, bool opensUnnamedKey = false) {
    if (current) {
      TLine line;
      line.Readable = false;
      line.OpensUnnamedKey = opensUnnamedKey;
      line.Raw = raw;
      current->Lines.append(line);
    } else {
      document.FPreamble.append(raw);
    }
  };
  auto keepUnreadable = [&](const QByteArray& raw, int number, bool opensUnnamedKey = false) {
    if (unreadableLines) unreadableLines->append({number, raw});
    keepAsItStands(raw, opensUnnamedKey);
  };

  for (qsizetype index = 0; index < lines.size(); ++index) {
    const QByteArray& raw = lines.at(index);
    const int number = int(index) + 1;
    // A CR before the LF is the line end of a file edited on Windows, not part of the value:
    // a CR inside a value is always written as "\r".
    QByteArray content = raw;
    if (content.endsWith('\r')) content.chop(1);
    const std::optional<QString> decoded = DecodeLine(content);
    if (!decoded) {
      keepUnreadable(raw, number);
      continue;
    }
    const QString& text = *decoded;
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) continue;
    // Comments, as in other INI files: kept where they stand and not worth a report.
    if (trimmed.startsWith(QLatin1Char('#')) || trimmed.startsWith(QLatin1Char(';'))) {
      keepAsItStands(raw);
      continue;
    }

    // No value name may start with "[", so such a line is always meant as a section line.
    // Blanks after the closing bracket are what an editor leaves behind, not part of the key.
    if (text.startsWith(QLatin1Char('['))) {
      qsizetype end = text.size();
      while (end > 0 && text.at(end - 1).isSpace()) --end;
      if (end >= 2 && text.at(end - 1) == QLatin1Char(']')) {
        const QString path = NormalizeKeyPath(text.mid(1, end - 2));
        current = document.FindSection(path);
        if (!current) {
          document.FSections.append(TSection{path, {}});
          current = &document.FSections.back();
        }
        orphaned = false;
      } else {
        // The values below a section line that cannot be read belong to a key nobody can name:
        // they must not pass for values of the key above it.
        keepUnreadable(raw, number, true);
        orphaned = true;
      }
      continue;
    }
    const qsizetype equals = text.indexOf(QLatin1Char('='));
    if (!current || orphaned || equals < 0) {
      keepUnreadable(raw, number);
      continue;
    }
    TLine line;
    line.Name = text.left(equals);
    line.Value = UnescapeValue(text.mid(equals + 1));
    const bool duplicate = std::any_of(
        current->Lines.cbegin(), current->Lines.cend(),
        [&line](const TLine& other) { return other.Readable && SamePath(other.Name, line.Name); });
    if (duplicate) {
      // Which of the two was meant is unknown; the first one counts and the second is kept as is.
      keepUnreadable(raw, number);
      continue;
    }
    current->Lines.append(line);
  }
  return document;
}

QByteArray TSettingsDocument::Serialize() const {
  QByteArray out;
  for (const QByteArray& raw : FPreamble) out += raw + '\n';
  for (const TSection& section : FSections) {
    if (!out.isEmpty()) out += '\n';
    out += '[' + (section.Path.isEmpty() ? QByteArray("\\") : section.Path.toUtf8()) + "]\n";
    for (const TLine& line : section.Lines) {
      if (line.Readable) {
        out += line.Name.toUtf8() + '=' + EscapeValue(line.Value).toUtf8() + '\n';
      } else {
        out += line.Raw + '\n';
      }
    }
  }
  return out;
}

TSettingsDocument::TSection* TSettingsDocument::FindSection(const QString& normalizedPath) {
  for (TSection& section : FSections) {
    if (SamePath(section.Path, normalizedPath)) return &section;
  }
  return nullptr;
}

const TSettingsDocument::TSection* TSettingsDocument::FindSection(
    const QString& normalizedPath) const {
  for (const TSection& section : FSections) {
    if (SamePath(section.Path, normalizedPath)) return &section;
  }
  return nullptr;
}

bool TSettingsDocument::KeyExists(const QString& path) const {
  const QString key = NormalizeKeyPath(path);
  if (key.isEmpty()) return true;
  return std::any_of(FSections.cbegin(), FSections.cend(), [&key](const TSection& section) {
    return SamePath(section.Path, key) || IsBelow(section.Path, key);
  });
}

std::optional<QString> TSettingsDocument::Value(const QString& path, const QString& name) const {
  const TSection* section = FindSection(NormalizeKeyPath(path));
  if (!section) return std::nullopt;
  for (const TLine& line : section->Lines) {
    if (line.Readable && SamePath(line.Name, name)) return line.Value;
  }
  return std::nullopt;
}

QStringList TSettingsDocument::ValueNames(const QString& path) const {
  QStringList names;
  if (const TSection* section = FindSection(NormalizeKeyPath(path))) {
    for (const TLine& line : section->Lines) {
      if (line.Readable) names << line.Name;
    }
  }
  return names;
}

bool TSettingsDocument::EnsureKey(const QString& path) {
  const QString key = NormalizeKeyPath(path);
  if (key.isEmpty() || FindSection(key)) return false;
  FSections.append(TSection{key, {}});
  return true;
}

void TSettingsDocument::SetValue(const QString& path, const QString& name, const QString& value) {
  // The file keeps one value per line as "Name=Value": a name holding "=" or a line break, or
  // starting like a section line, could not be read back as the same value.
  if (name.contains(QLatin1Char('=')) || name.contains(QLatin1Char('\r')) ||
      name.contains(QLatin1Char('\n')) || name.startsWith(QLatin1Char('['))) {
    throw ERegistryError(QStringLiteral("The settings value name \"%1\" cannot be stored")
                             .arg(QString(name)
                                      .replace(QLatin1Char('\r'), QLatin1Char(' '))
                                      .replace(QLatin1Char('\n'), QLatin1Char(' '))));
  }
  const QString key = NormalizeKeyPath(path);
  TSection* section = FindSection(key);
  if (!section) {
    FSections.append(TSection{key, {}});
    section = &FSections.back();
  }
  for (TLine& line : section->Lines) {
    if (line.Readable && SamePath(line.Name, name)) {
      line.Value = value;
      return;
    }
  }
  TLine line;
  line.Name = name;
  line.Value = value;
  // A new value goes above a section line that could not be read: below it, the next read would
  // not count it as a value of this key.
  const auto unnamed = std::find_if(section->Lines.cbegin(), section->Lines.cend(),
                                    [](const TLine& other) { return other.OpensUnnamedKey; });
  section->Lines.insert(unnamed - section->Lines.cbegin(), line);
}

bool TSettingsDocument::DeleteKey(const QString& path) {
  const QString key = NormalizeKeyPath(path);
  if (key.isEmpty()) return false;
  bool existed = false;
  for (qsizetype i = FSections.size() - 1; i >= 0; --i) {
    const TSection& section = FSections.at(i);
    if (!SamePath(section.Path, key) && !IsBelow(section.Path, key)) continue;
    existed = true;
    for (const TLine& line : section.Lines) {
      if (!line.Readable) FPreamble.append(line.Raw);
    }
    FSections.removeAt(i);
  }
  return existed;
}

// ---------------------------------------------------------------------------------------------

TSettingsStore::TSettingsStore(QString filePath)
    : FFilePath(std::move(filePath)),
      FReport([](const QString& message) { qWarning("%s", qPrintable(message)); }) {}

QString TSettingsStore::DefaultFilePath() {
  const QString overridden = qEnvironmentVariable("MARJOLA_SETTINGS_FILE");
  if (!overridden.isEmpty()) return overridden;
  QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is invalid and must be ignored.
  if (configHome.isEmpty() || QDir::isRelativePath(configHome)) {
    configHome = QDir::homePath() + QStringLiteral("/.config");
  }
  return configHome + QStringLiteral("/marjola-rms/settings.ini");
}

void TSettingsStore::SetReportHandler(std::function<void(const QString&)> handler) {
  FReport = std::move(handler);
}

std::optional<TSettingsDocument> TSettingsStore::Read(bool* exists) const {
  QByteArray bytes;
  if (!ReadFile(FFilePath, exists, &bytes, nullptr)) return std::nullopt;
  if (!*exists) return TSettingsDocument();

  QList<TSettingsDocument::TUnreadableLine> unreadable;
  TSettingsDocument document = TSettingsDocument::Parse(bytes, &unreadable);
  for (const auto& line : unreadable) {
    if (FReportedLines.contains(line.Raw)) continue;
    FReportedLines.insert(line.Raw);
    if (FReport) {
      FReport(QStringLiteral("Settings file %1, line %2: cannot be read; it is kept as it stands")
                  .arg(FFilePath, QString::number(line.Number)));
    }
  }
  return document;
}

std::optional<TSettingsDocument> TSettingsStore::Load() const {
  bool exists = false;
  return Read(&exists);
}

QString TSettingsStore::ReadProblem() const {
  bool exists = false;
  QByteArray bytes;
  QString problem;
  ReadFile(FFilePath, &exists, &bytes, &problem);
  return problem;
}

void TSettingsStore::Update(const std::function<void(TSettingsDocument&)>& change) {
  const QFileInfo info(FFilePath);
  if (!QDir().mkpath(info.absolutePath())) {
    throw ERegistryError(
        QStringLiteral("The settings folder %1 cannot be created").arg(info.absolutePath()));
  }
  const TFileLock lock(FFilePath + QStringLiteral(".lock"));

  bool exists = false;
  std::optional<TSettingsDocument> document = Read(&exists);
  if (!document) {
    throw ERegistryError(QStringLiteral("The settings file %1 cannot be read").arg(FFilePath));
  }
  const QByteArray before = document->Serialize();
  change(*document);
  const QByteArray after = document->Serialize();
  if (after == before) return;

  QSaveFile file(FFilePath);
  if (!file.open(QIODevice::WriteOnly)) {
    throw ERegistryError(QStringLiteral("The settings file %1 cannot be saved: %2")
                             .arg(FFilePath, file.errorString()));
  }
  // Restrict the temporary file before it holds anything: the settings include a password.
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  if (file.write(after) != after.size() || !file.commit()) {
    throw ERegistryError(QStringLiteral("The settings file %1 cannot be saved: %2")
                             .arg(FFilePath, file.errorString()));
  }
}
