#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "core/Errors.h"

// A settings write that could not be carried out (file not readable or not writable, a value
// name the file cannot hold). what() names the file or the value, never the value's text.
class ERegistryError : public EMarjolaError {
 public:
  using EMarjolaError::EMarjolaError;
};

// The contents of the settings file: keys named by paths such as
// "\Software\Kelvane Solutions\Marjola RMS\Printing Server\Database", each holding named string
// values.
//
// File format: "[<key path>]" section lines, then "Name=Value" lines; the value is everything after
// the first "=" to the end of the line, blanks included; in values "\\", "\r" and "\n" stand for a
// backslash, CR and LF, and any other backslash is itself. Key paths and value names match
// without regard to case, as registry paths do; blanks after a section line's "]" are ignored. A
// key exists when it has a section or a sub-key has one. Lines that cannot be read (no "=", no
// key above them, a value given twice, bytes that are not UTF-8, a section line without its "]"
// and every line below it up to the next section line) are kept byte for byte and written back
// where they stood. So are comments, lines whose first non-blank character is "#" or ";", and
// blank lines; they are no values and, unlike unreadable lines, are not reported.
//
// Parsing takes time in proportion to the file's size, and indexes every key's values once, so
// that looking a value up takes the same time however many values its key holds.
class TSettingsDocument {
 public:
  struct TUnreadableLine {
    int Number;  // 1-based
    QByteArray Raw;
    // Why it cannot be read, in words that never quote the line (it may hold a secret).
    QString Reason;
  };

  static TSettingsDocument Parse(const QByteArray& bytes,
                                 QList<TUnreadableLine>* unreadableLines = nullptr);
  QByteArray Serialize() const;

  // "\A\B", "A\B\" and "\A\\B" all name the key "\A\B"; "" and "\" name the root.
  static QString NormalizeKeyPath(const QString& path);

  bool KeyExists(const QString& path) const;
  std::optional<QString> Value(const QString& path, const QString& name) const;
  QStringList ValueNames(const QString& path) const;

  // Creates the key (its parents exist through it). Returns whether anything changed.
  bool EnsureKey(const QString& path);
  // Creates or replaces a value, creating the key when missing.
  void SetValue(const QString& path, const QString& name, const QString& value);
  // Removes the key with its values and sub-keys. Lines of those sections that could not be read
  // move to the top of the file rather than being lost. Returns whether the key existed.
  bool DeleteKey(const QString& path);

  static QString EscapeValue(const QString& value);
  static QString UnescapeValue(const QString& text);

 private:
  struct TLine {
    bool Readable = true;
    bool Blank = false;  // an empty or blank line, kept for the file's layout
    // An unreadable line that looks like a section line: the lines below it, up to the next
    // section line, belong to no key.
    bool OpensUnnamedKey = false;
    QString Name;
    QString Value;
    QByteArray Raw;  // the line as it stood when it could not be read
  };
  struct TSection {
    QString Path;  // normalized
    QList<TLine> Lines;
    // Case-folded value name -> its line in Lines (readable lines only).
    QHash<QString, qsizetype> Names;
    // Read from the file, whose own blank lines separate it from the section above; a section
    // the program adds gets one of its own.
    bool FromFile = false;
  };

  TSection* FindSection(const QString& normalizedPath);
  const TSection* FindSection(const QString& normalizedPath) const;
  TSection& AddSection(const QString& normalizedPath);
  void RebuildIndex();

  QList<QByteArray> FPreamble;  // unreadable lines before the first section
  QList<TSection> FSections;
  // Case-folded path -> index in FSections.
  QHash<QString, qsizetype> FIndex;
};

// The per-user settings file that stands in for the registry.
//
// Reads see the file as it is at the moment of the read; a file that has not changed since the
// last read (same inode, size and modification time) is not parsed again. A file larger than
// KMaxFileBytes is not read at all: it cannot be a settings file, and reading it would hold the
// program up. Every change re-reads the file under an exclusive lock (flock on the file's
// folder, so no lock file lies beside it), applies the one change and saves atomically
// (temporary file, then rename), so two processes changing different values at once both keep
// their values. The saved file keeps the group and the owner's and group's permission bits of
// the file it replaces (0600 for a new file); others never get any. A file that exists but
// cannot be read is never overwritten.
//
// Unreadable lines are reported once per store object through the report handler (by default a
// Qt warning): the first few each with its number and reason, the rest as a count; never with
// their text, since such a line may hold a secret.
//
// One store object is used on one thread (the printing server's on the service thread, the
// window's on the window's thread); any number of processes and store objects may share the
// file.
class TSettingsStore {
 public:
  static constexpr qint64 KMaxFileBytes = 1024 * 1024;
  // Unreadable lines reported one by one per read; the rest are counted.
  static constexpr int KReportedLines = 5;

  explicit TSettingsStore(QString filePath);

  // $MARJOLA_SETTINGS_FILE when set, else $XDG_CONFIG_HOME/marjola-rms/settings.ini, else
  // ~/.config/marjola-rms/settings.ini.
  static QString DefaultFilePath();

  const QString& FilePath() const { return FFilePath; }

  // The current contents. A missing file is an empty document; a file that exists but cannot be
  // read gives std::nullopt.
  std::optional<TSettingsDocument> Load() const;
  // Why the file exists but cannot be read (a folder, no permission, an I/O error, too large),
  // in the system's words; empty when it is missing or readable.
  QString ReadProblem() const;

  // Applies one change under the lock and saves when it changed the contents. Raises
  // ERegistryError when the file cannot be read, locked or saved; the file is then unchanged.
  void Update(const std::function<void(TSettingsDocument&)>& change);

  void SetReportHandler(std::function<void(const QString&)> handler);

 private:
  std::optional<TSettingsDocument> Read(bool* exists) const;

  QString FFilePath;
  std::function<void(const QString&)> FReport;
  mutable QSet<QByteArray> FReportedLines;
  // The last document read, and the identity of the file it came from.
  mutable std::optional<TSettingsDocument> FCached;
  mutable QByteArray FCachedIdentity;
};
