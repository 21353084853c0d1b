#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include "core/LogSink.h"

class IClock;

// The activity log: one text file per day in the log folder ("Log_yyyymmdd.txt", a line per
// message with its local time) and the on-screen list that the main window shows. The list is
// observable state: windows subscribe to LineAdded and Cleared; nothing here knows a window.
//
// The file is opened and closed for every line, so other programs can read it at any time and
// nothing is lost when the program ends abruptly. Writing never raises: a failure shows
// "Log Error: " and the reason in the list and the caller goes on.
//
// A message is one line, whatever it holds: names of stations and items, a server's or a
// printer's messages come from outside and may hold line breaks or other control characters,
// which would let whoever writes them add lines of their own to the log. They are written as
// escapes ("\n", "\r", "\t", "\x00", "\u2028").
//
// Used on the thread it lives on only: the service thread for the printing server's log (the
// window and the headless runner get its lines as queued signals); the main thread for the line
// of a headless program that is not configured, which never starts the service.
class TActivityLog : public QObject, public ILogSink {
  Q_OBJECT

 public:
  // The list is cleared once it holds more than this many lines.
  static constexpr int KMaxScreenLines = 500;

  TActivityLog(QString logFolder, const IClock& clock, QObject* parent = nullptr);

  // The folder with its trailing separator, as the file names are built from it.
  const QString& LogFile_Path() const { return FLogFilePath; }
  // Creates the log folder with any missing parents; a failure is not reported here.
  void EnsureFolder() const;

  void WriteToLogFile(const QString& msg) override;
  void AddScreenLine(const QString& line) override;
  // Deletes "Log_*.txt" files last written more than `DaysToKeep` whole days ago.
  void DeleteOldLogs(int DaysToKeep);
  // Empties the on-screen list (the file is never cleared).
  void ClearScreen();

  // The on-screen list, one entry per line of text.
  const QStringList& ScreenLines() const { return FScreenLines; }
  // The current day's file.
  QString CurrentFileName() const;

  // The line of the file for a message written at `when`: "hh:nn:ss am/pm - msg".
  static QString FormatLine(const QDateTime& when, const QString& msg);
  // The message with every control character, and the Unicode line and paragraph separators,
  // written as an escape; the text is otherwise unchanged.
  static QString OneLine(const QString& msg);

  // The syslog priorities the program's messages carry where a journal keeps them.
  enum TPriority { KError = 3, KWarning = 4, KInfo = 6 };
  // The priority of one of the program's messages, judged by its words.
  static TPriority PriorityOf(const QString& msg);

 signals:
  // A text added to the list (it may span several lines).
  void LineAdded(const QString& text);
  // A message written to the day's file (`line` as written there, `message` without the time),
  // and the failures of writing one; not the progress lines that only the list shows.
  void Logged(int priority, const QString& message, const QString& line);
  void Cleared();

 private:
  void AppendToScreen(const QString& text);
  void ReportLogError(const QString& reason);

  QString FLogFilePath;
  const IClock& FClock;
  QStringList FScreenLines;
};
