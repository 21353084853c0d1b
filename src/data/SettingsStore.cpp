#include "data/SettingsStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// Holds the exclusive lock of the settings file's folder for one change. The file itself cannot
// carry the lock, since every save replaces it; a lock file beside it would be litter in a folder
// such as /etc. flock is tied to the open folder, so a crashed process never leaves the lock
// behind, and every process that may write the file can open its folder.
class TFileLock {
 public:
  explicit TFileLock(const QString& folder) {
    FFd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (FFd < 0) {
      throw ERegistryError(QStringLiteral("The settings folder %1 cannot be opened: %2")
                               .arg(folder, QString::fromLocal8Bit(std::strerror(errno))));
    }
    while (::flock(FFd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(FFd);
      throw ERegistryError(QStringLiteral("The settings folder %1 cannot be locked: %2")
                               .arg(folder, QString::fromLocal8Bit(std::strerror(error))));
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

QString TooLarge() {
  return QStringLiteral("it is larger than %1 MB, which no settings file needs; it is not read")
      .arg(TSettingsStore::KMaxFileBytes / (1024 * 1024));
}

// What tells one version of the file from another without reading it.
QByteArray FileIdentity(const struct stat& info) {
  return QByteArray::number(qulonglong(info.st_dev)) + ':' +
         QByteArray::number(qulonglong(info.st_ino)) + ':' +
         QByteArray::number(qlonglong(info.st_size)) + ':' +
         QByteArray::number(qlonglong(info.st_mtim.tv_sec)) + '.' +
         QByteArray::number(qlonglong(info.st_mtim.tv_nsec)) + ':' +
         QByteArray::number(qlonglong(info.st_ctim.tv_sec)) + '.' +
         QByteArray::number(qlonglong(info.st_ctim.tv_nsec));
}

// Reads the whole file with plain system calls, so that a failure keeps the system's reason
// (a folder gives "Is a directory" at the first read, not at the open). A missing file is no
// failure: `exists` tells it apart. With `cachedIdentity` equal to the file's identity, nothing is
// read and `unchanged` is set. A file above the size limit is refused before its first byte is
// read, and one that grows past it while it is read is refused too.
bool ReadFile(const QString& path, bool* exists, QByteArray* bytes, QString* problem,
              QByteArray* identity = nullptr, const QByteArray& cachedIdentity = {},
              bool* unchanged = nullptr) {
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
  struct stat info {};
  if (::fstat(fd, &info) == 0) {
    if (S_ISREG(info.st_mode) && info.st_size > TSettingsStore::KMaxFileBytes) {
      ::close(fd);
      if (problem) *problem = TooLarge();
      return false;
    }
    const QByteArray current = FileIdentity(info);
    if (identity) *identity = current;
    if (unchanged && !cachedIdentity.isEmpty() && current == cachedIdentity) {
      ::close(fd);
      *unchanged = true;
      return true;
    }
  }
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
    if (bytes->size() > TSettingsStore::KMaxFileBytes) {
      ::close(fd);
      bytes->clear();
      if (problem) *problem = TooLarge();
      return false;
    }
  }
  ::close(fd);
  return true;
}

QString FoldedPath(const QString& normalizedPath) {
  return normalizedPath.toCaseFolded();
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

  qsizetype current = -1;  // index of the section the lines belong to
  bool orphaned = false;
  // Per section: the line of the file each value was given on, for a value given twice.
  QList<QHash<QString, int>> fileLinesPerSection;
  auto keepAsItStands = [&](const QByteArray& raw, bool opensUnnamedKey = false,
                            bool blank = false) {
    if (current >= 0) {
      TLine line;
      line.Readable = false;
      line.Blank = blank;
      line.OpensUnnamedKey = opensUnnamedKey;
      line.Raw = raw;
      document.FSections[current].Lines.append(line);
    } else {
      document.FPreamble.append(raw);
    }
  };
  auto keepUnreadable = [&](const QByteArray& raw, int number, const QString& reason,
                            bool opensUnnamedKey = false) {
    if (unreadableLines) unreadableLines->append({number, raw, reason});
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
      keepUnreadable(raw, number, QStringLiteral("it is not UTF-8 text"));
      continue;
    }
    const QString& text = *decoded;
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
      keepAsItStands(raw, false, true);
      continue;
    }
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
        current = document.FIndex.value(FoldedPath(path), -1);
        if (current < 0) {
          document.AddSection(path).FromFile = true;
          current = document.FSections.size() - 1;
          fileLinesPerSection.append(QHash<QString, int>());
        }
        orphaned = false;
      } else {
        // The values below a section line that cannot be read belong to a key nobody can name:
        // they must not pass for values of the key above it.
        keepUnreadable(raw, number, QStringLiteral("a section line without its closing \"]\""),
                       true);
        orphaned = true;
      }
      continue;
    }
    const qsizetype equals = text.indexOf(QLatin1Char('='));
    if (current < 0) {
      keepUnreadable(raw, number, QStringLiteral("it stands above the first [key] line"));
      continue;
    }
    if (orphaned) {
      keepUnreadable(raw, number,
                     QStringLiteral("it stands below a section line that cannot be read"));
      continue;
    }
    if (equals < 0) {
      keepUnreadable(raw, number, QStringLiteral("it has no \"=\" between a name and a value"));
      continue;
    }
    TLine line;
    line.Name = text.left(equals);
    line.Value = UnescapeValue(text.mid(equals + 1));
    QHash<QString, int>& names = fileLinesPerSection[current];
    const QString folded = line.Name.toCaseFolded();
    if (const auto first = names.constFind(folded); first != names.cend()) {
      // Which of the two was meant is unknown; the first one counts and the second is kept as is.
      keepUnreadable(
          raw, number,
          QStringLiteral("the value \"%1\" of key %2 is given again (first on line "
                         "%3, which counts)")
              .arg(line.Name, document.FSections.at(current).Path, QString::number(first.value())));
      continue;
    }
    names.insert(folded, number);
    TSection& section = document.FSections[current];
    section.Names.insert(folded, section.Lines.size());
    section.Lines.append(line);
  }
  return document;
}

QByteArray TSettingsDocument::Serialize() const {
  QByteArray out;
  for (const QByteArray& raw : FPreamble) out += raw + '\n';
  for (const TSection& section : FSections) {
    // The file's own sections keep the blank lines they had; one the program added stands apart
    // from the text above it.
    if (!section.FromFile && !out.isEmpty() && !out.endsWith("\n\n")) out += '\n';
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

TSettingsDocument::TSection& TSettingsDocument::AddSection(const QString& normalizedPath) {
  FSections.append(TSection{normalizedPath, {}, {}, false});
  FIndex.insert(FoldedPath(normalizedPath), FSections.size() - 1);
  return FSections.back();
}

void TSettingsDocument::RebuildIndex() {
  FIndex.clear();
  for (qsizetype i = 0; i < FSections.size(); ++i) {
    FIndex.insert(FoldedPath(FSections.at(i).Path), i);
  }
}

TSettingsDocument::TSection* TSettingsDocument::FindSection(const QString& normalizedPath) {
  const qsizetype index = FIndex.value(FoldedPath(normalizedPath), -1);
  return index < 0 ? nullptr : &FSections[index];
}

const TSettingsDocument::TSection* TSettingsDocument::FindSection(
    const QString& normalizedPath) const {
  const qsizetype index = FIndex.value(FoldedPath(normalizedPath), -1);
  return index < 0 ? nullptr : &FSections.at(index);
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
  const qsizetype line = section->Names.value(name.toCaseFolded(), -1);
  if (line < 0) return std::nullopt;
  return section->Lines.at(line).Value;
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
  AddSection(key);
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
  if (!section) section = &AddSection(key);
  if (const qsizetype existing = section->Names.value(name.toCaseFolded(), -1); existing >= 0) {
    section->Lines[existing].Value = value;
    return;
  }
  TLine line;
  line.Name = name;
  line.Value = value;
  // A new value goes above a section line that could not be read: below it, the next read would
  // not count it as a value of this key. It follows the section's last line of text, so the blank
  // lines that end the section still separate it from the next one.
  const auto unnamed = std::find_if(section->Lines.cbegin(), section->Lines.cend(),
                                    [](const TLine& other) { return other.OpensUnnamedKey; });
  qsizetype position = unnamed - section->Lines.cbegin();
  while (position > 0 && section->Lines.at(position - 1).Blank) --position;
  section->Lines.insert(position, line);
  // The lines below it moved down by one (blank and unreadable lines, as a rule).
  for (qsizetype i = position + 1; i < section->Lines.size(); ++i) {
    const TLine& below = section->Lines.at(i);
    if (below.Readable) section->Names.insert(below.Name.toCaseFolded(), i);
  }
  section->Names.insert(name.toCaseFolded(), position);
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
      if (!line.Readable && !line.Blank) FPreamble.append(line.Raw);
    }
    FSections.removeAt(i);
  }
  if (existed) RebuildIndex();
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
  QByteArray identity;
  bool unchanged = false;
  if (!ReadFile(FFilePath, exists, &bytes, nullptr, &identity, FCachedIdentity, &unchanged)) {
    return std::nullopt;
  }
  if (unchanged && FCached) return FCached;
  if (!*exists) return TSettingsDocument();

  QList<TSettingsDocument::TUnreadableLine> unreadable;
  TSettingsDocument document = TSettingsDocument::Parse(bytes, &unreadable);
  int reported = 0;
  int notReported = 0;
  for (const auto& line : unreadable) {
    if (FReportedLines.contains(line.Raw)) continue;
    FReportedLines.insert(line.Raw);
    if (reported == KReportedLines) {
      ++notReported;
      continue;
    }
    ++reported;
    if (FReport) {
      FReport(QStringLiteral("Settings file %1, line %2 cannot be read (%3); it is kept as it "
                             "stands")
                  .arg(FFilePath, QString::number(line.Number), line.Reason));
    }
  }
  if (notReported > 0 && FReport) {
    FReport(QStringLiteral("Settings file %1: %2 more lines cannot be read; they are kept as they "
                           "stand")
                .arg(FFilePath, QString::number(notReported)));
  }
  if (!identity.isEmpty()) {
    FCached = document;
    FCachedIdentity = identity;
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
  const TFileLock lock(info.absolutePath());

  bool exists = false;
  std::optional<TSettingsDocument> document = Read(&exists);
  if (!document) {
    throw ERegistryError(QStringLiteral("The settings file %1 cannot be read").arg(FFilePath));
  }
  const QByteArray before = document->Serialize();
  change(*document);
  const QByteArray after = document->Serialize();
  if (after == before) return;

  // The file an administrator set up keeps its group and its owner's and group's bits (a group
  // of admins may read it); others never see it, since it holds a password.
  struct stat existing {};
  const bool replacing = ::stat(QFile::encodeName(FFilePath).constData(), &existing) == 0;
  const mode_t mode = replacing ? ((existing.st_mode & 0660) | 0600) : 0600;

  QSaveFile file(FFilePath);
  if (!file.open(QIODevice::WriteOnly)) {
    throw ERegistryError(QStringLiteral("The settings file %1 cannot be saved: %2")
                             .arg(FFilePath, file.errorString()));
  }
  // Restrict the temporary file before it holds anything.
  ::fchmod(file.handle(), 0600);
  if (replacing) {
    // Only root may give the file back to its owner; anyone may keep a group they belong to.
    // Fails harmlessly for a group this process is not in: the file then has the process's.
    const uid_t owner = ::geteuid() == 0 ? existing.st_uid : uid_t(-1);
    [[maybe_unused]] const int kept = ::fchown(file.handle(), owner, existing.st_gid);
  }
  ::fchmod(file.handle(), mode);
  if (file.write(after) != after.size() || !file.commit()) {
    throw ERegistryError(QStringLiteral("The settings file %1 cannot be saved: %2")
                             .arg(FFilePath, file.errorString()));
  }
}
