#include "print/ActivityLog.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringConverter>

#include "core/Clock.h"

namespace {

QString WithTrailingSeparator(QString folder) {
  if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
  return folder;
}

// Any of the three line ends a message may hold.
const QRegularExpression& LineBreak() {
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
  const int hour12 = time.hour() % 12 == 0 ? 12 : time.hour() % 12;
  return QStringLiteral("%1:%2:%3 %4 - ")
             .arg(hour12, 2, 10, QLatin1Char('0'))
             .arg(time.minute(), 2, 10, QLatin1Char('0'))
             .arg(time.second(), 2, 10, QLatin1Char('0'))
             .arg(time.hour() < 12 ? QLatin1String("am") : QLatin1String("pm")) +
         msg;
}

void TActivityLog::WriteToLogFile(const QString& msg) {
  // One reading of the clock decides both the day's file and the line's time, so a line written
  // at midnight never lands in the wrong day's file.
  const QDateTime now = FClock.Now();
  const QString path = FLogFilePath + QStringLiteral("Log_") +
                       now.date().toString(QStringLiteral("yyyyMMdd")) + QStringLiteral(".txt");
  const QString line = FormatLine(now, msg);
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
    AppendToScreen(QStringLiteral("Log Error: ") + file.errorString());
    return;
  }
  // The locale's 8-bit encoding, no byte-order mark; CR LF ends every line, also each line of a
  // message that spans several (driver messages often break lines with a bare LF).
  QStringEncoder encoder(QStringConverter::System);
  const QByteArray bytes = encoder.encode(
      QString(line).replace(LineBreak(), QStringLiteral("\r\n")) + QStringLiteral("\r\n"));
  if (file.write(bytes) != bytes.size() || !file.flush()) {
    AppendToScreen(QStringLiteral("Log Error: ") + file.errorString());
    return;
  }
  file.close();
  AppendToScreen(line);
}

void TActivityLog::AddScreenLine(const QString& line) {
  AppendToScreen(line);
}

void TActivityLog::AppendToScreen(const QString& text) {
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
    const qint64 days = qAbs(written.secsTo(now)) / 86400;
    if (days > DaysToKeep) {
      QFile::remove(entry.absoluteFilePath());
      AppendToScreen(QStringLiteral("Deleted old log: ") + entry.fileName());
    }
  }
}
