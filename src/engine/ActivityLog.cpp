/*
 * Writes each message as one line to the current day's file and then mirrors it to the on-screen
 * list. WriteToLogFile escapes the message with OneLine, stamps it with FormatLine, and appends it
 * with the system encoding. Only after a successful write does it show the line and emit Logged,
 * with a priority that PriorityOf judges from the escaped text. ReportLogError and DeleteOldLogs
 * use the same screen-and-signal path, so their lines reach subscribers too. All screen changes go
 * through AppendToScreen, which caps the list by emptying it.
 */
#include "engine/ActivityLog.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringConverter>

#include "core/Clock.h"

namespace {

// File names are built by plain concatenation, so "logs" must become "logs/" before
// "Log_20240101.txt" is appended.
QString WithTrailingSeparator(QString folder) {
  if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
  return folder;
}

// Any of the three line ends a message may hold.
const QRegularExpression& LineBreak() {
  // "\r\n" is tried first, so a CR LF pair splits once rather than leaving an empty entry between
  // CR and LF.
  static const QRegularExpression pattern(QStringLiteral("\r\n|\n|\r"));
  return pattern;
}

}  // namespace

TActivityLog::TActivityLog(QString logFolder, const IClock& clock, QObject* parent)
    : QObject(parent), FLogFilePath(WithTrailingSeparator(std::move(logFolder))), FClock(clock) {}

void TActivityLog::EnsureFolder() const {
  QDir().mkpath(FLogFilePath);
}

QString TActivityLog::CurrentFileName() const {
  return FLogFilePath + QStringLiteral("Log_") +
         FClock.Now().date().toString(QStringLiteral("yyyyMMdd")) + QStringLiteral(".txt");
}

QString TActivityLog::FormatLine(const QDateTime& when, const QString& msg) {
  const QTime time = when.time();
  // This maps 0 to 12 (12 am), 12 to 12 pm and 13 to 1 pm, giving a 1 to 12 clock.
  const int hour12 = time.hour() % 12 == 0 ? 12 : time.hour() % 12;
  return QStringLiteral("%1:%2:%3 %4 - ")
             .arg(hour12, 2, 10, QLatin1Char('0'))
             .arg(time.minute(), 2, 10, QLatin1Char('0'))
             .arg(time.second(), 2, 10, QLatin1Char('0'))
             .arg(time.hour() < 12 ? QLatin1String("am") : QLatin1String("pm")) +
         msg;
}

QString TActivityLog::OneLine(const QString& msg) {
  QString text;
  text.reserve(msg.size());
  for (const QChar c : msg) {
    const char16_t code = c.unicode();
    // This keeps printable characters only. It rejects C0 controls, DEL, the C1 range 0x80 to
    // 0x9F, and the Unicode line and paragraph separators.
    if (code >= 0x20 && code != 0x7f && !(code >= 0x80 && code < 0xa0) && code != 0x2028 &&
        code != 0x2029) {
      text += c;
    } else if (code == u'\n') {
      text += QLatin1String("\\n");
    } else if (code == u'\r') {
      text += QLatin1String("\\r");
    } else if (code == u'\t') {
      text += QLatin1String("\\t");
    } else if (code < 0x100) {
      text += QStringLiteral("\\x%1").arg(int(code), 2, 16, QLatin1Char('0'));
    } else {
      text += QStringLiteral("\\u%1").arg(int(code), 4, 16, QLatin1Char('0'));
    }
  }
  return text;
}

TActivityLog::TPriority TActivityLog::PriorityOf(const QString& msg) {
  static const QRegularExpression error(
      QStringLiteral("fail|could not|cannot|can't|unable|error|not answer|did not|refused|"
                     "not configured|no responsive|not found|lost"),
      QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression warning(
      QStringLiteral("warning|retry|retried|again|auto-discovery|self-healing|searching|stalled|"
                     "unconfirmed|skipped|passed over|not printed"),
      QRegularExpression::CaseInsensitiveOption);
  // Error words are tested first, so "retry failed" is KError. Matching is case-insensitive and
  // also hits inside longer words.
  if (error.match(msg).hasMatch()) return KError;
  if (warning.match(msg).hasMatch()) return KWarning;
  return KInfo;
}

void TActivityLog::WriteToLogFile(const QString& msg) {
  // One reading of the clock decides both the day's file and the line's time, so a line written
  // at midnight never lands in the wrong day's file.
  const QDateTime now = FClock.Now();
  const QString path = FLogFilePath + QStringLiteral("Log_") +
                       now.date().toString(QStringLiteral("yyyyMMdd")) + QStringLiteral(".txt");
  const QString message = OneLine(msg);
  // Logged carries the escaped message, so subscribers never see raw line breaks.
  const QString line = FormatLine(now, message);
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
    ReportLogError(file.errorString());
    return;
  }
  // The locale's 8-bit encoding, no byte-order mark, CR LF after the line.
  QStringEncoder encoder(QStringConverter::System);
  const QByteArray bytes = encoder.encode(line + QStringLiteral("\r\n"));
  // On a short write or failed flush, the line is neither shown nor emitted as Logged; only the
  // error is.
  if (file.write(bytes) != bytes.size() || !file.flush()) {
    ReportLogError(file.errorString());
    return;
  }
  file.close();
  AppendToScreen(line);
  emit Logged(PriorityOf(message), message, line);
}

void TActivityLog::ReportLogError(const QString& reason) {
  const QString text = QStringLiteral("Log Error: ") + reason;
  AppendToScreen(text);
  emit Logged(KError, text, text);
}

void TActivityLog::AddScreenLine(const QString& line) {
  AppendToScreen(line);
}

void TActivityLog::AppendToScreen(const QString& text) {
  // The size is checked before appending, so a text split into several lines can push the list
  // past 500; the next append then clears it.
  if (FScreenLines.size() > KMaxScreenLines) ClearScreen();
  FScreenLines += text.split(LineBreak());
  emit LineAdded(text);
}

void TActivityLog::ClearScreen() {
  FScreenLines.clear();
  emit Cleared();
}

void TActivityLog::DeleteOldLogs(int DaysToKeep) {
  const QDir folder(FLogFilePath);
  const QDateTime now = FClock.Now();
  const QFileInfoList entries = folder.entryInfoList(
      {QStringLiteral("Log_*.txt")}, QDir::Files | QDir::Hidden | QDir::System, QDir::NoSort);
  for (const QFileInfo& entry : entries) {
    const QDateTime written = entry.lastModified();
    if (!written.isValid()) continue;
    // Integer division counts whole days, so 2.9 days is 2 and is kept when DaysToKeep is 2. qAbs
    // makes a file dated in the future count by its distance too.
    const qint64 days = qAbs(written.secsTo(now)) / 86400;
    if (days > DaysToKeep) {
      QFile::remove(entry.absoluteFilePath());
      const QString text = QStringLiteral("Deleted old log: ") + entry.fileName();
      AppendToScreen(text);
      emit Logged(KInfo, text, text);
    }
  }
}
