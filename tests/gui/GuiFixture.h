#pragma once

// What the window tests share: a private folder with a settings file, a log folder and a PDF
// printer folder; message boxes answered in advance; the log lines without their times.

#include <QAbstractButton>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include "app/gui/MessageDialogs.h"
#include "data/SettingsStore.h"

inline QString DatabaseSection() {
  return QStringLiteral(
      "[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Database]\n");
}

class TGuiFolder {
 public:
  TGuiFolder() {
    QDir(Dir.path()).mkpath(QStringLiteral("logs"));
    QDir(Dir.path()).mkpath(QStringLiteral("tickets"));
  }

  QString Path(const QString& name) const { return Dir.filePath(name); }
  QString SettingsFile() const { return Path(QStringLiteral("settings.ini")); }
  QString LogFolder() const { return Path(QStringLiteral("logs")); }
  QString TicketFolder() const { return Path(QStringLiteral("tickets")); }

  void WriteSettings(const QString& text) const {
    QFile file(SettingsFile());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text.toUtf8());
  }
  QByteArray ReadSettings() const {
    QFile file(SettingsFile());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

  // The outlet 1/1/1 on the given database, printing into PDF files; any search of the network
  // and both APIs stay on the loopback network.
  QString OutletSettings(const QString& driver, const QString& source) const {
    return QStringLiteral(
               "[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server]\n"
               "Customer_ID=1\nRestaurant_ID=1\nOutlet_ID=1\n"
               "[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Printing]\n"
               "Backend=PDF\nPdfFolder=") +
           TicketFolder() + QStringLiteral("\n") + DatabaseSection() + QStringLiteral("Driver=") +
           driver + QStringLiteral("\nSource=") + source +
           QStringLiteral("\nDiscoverySubnets=127.0.0.\n") + LoopbackApiSettings();
  }

  // The cloud API and the local service on a closed loopback port.
  static QString LoopbackApiSettings() {
    return QStringLiteral(
        "[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Api]\n"
        "Api_Base_Url=http://127.0.0.1:9/api/v1/\n"
        "[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Api Local]\n"
        "Api_Local_Url=http://127.0.0.1:9/api/v1/\n");
  }

  QTemporaryDir Dir;
};

// Lines of the on-screen list without their times.
inline QStringList WithoutTimes(const QStringList& lines) {
  static const QRegularExpression time(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d [ap]m - "));
  QStringList bare;
  for (QString line : lines) bare << line.remove(time);
  return bare;
}

// A standard button's caption as this platform writes it ("&Yes" or "Yes").
inline QString StandardCaption(QMessageBox::StandardButton which) {
  QMessageBox box;
  return box.addButton(which)->text();
}

// What is wrong with a window's access keys: a button without its Alt+letter, or a letter that
// two buttons or labels of the window share (Alt+letter would then go to either). Empty when
// nothing is.
inline QStringList AccessKeyProblems(const QWidget& window) {
  QStringList problems;
  QHash<QChar, QString> taken;
  const auto letterOf = [](const QString& text) {
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
      if (text[i] != QLatin1Char('&')) continue;
      if (text[i + 1] == QLatin1Char('&')) {
        ++i;
        continue;
      }
      return text[i + 1].toLower();
    }
    return QChar();
  };
  const auto claim = [&](const QString& text) {
    const QChar letter = letterOf(text);
    if (letter.isNull()) return false;
    if (taken.contains(letter)) {
      problems << QStringLiteral("\"%1\" and \"%2\" share Alt+%3").arg(taken[letter], text, letter);
    }
    taken.insert(letter, text);
    return true;
  };
  for (const QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
    if (button->text().isEmpty() || button->inherits("QToolButton")) continue;
    if (!claim(button->text()))
      problems << QStringLiteral("\"%1\" has no Alt+letter").arg(button->text());
  }
  for (const QLabel* label : window.findChildren<QLabel*>()) {
    if (label->buddy()) claim(label->text());
  }
  return problems;
}

// Runs the event loop until `done` holds; false after `ms` (for modal hooks, where QTRY cannot
// return a value).
template <typename TDone>
bool WaitUntil(TDone done, int ms = 30000) {
  const QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QTest::qWait(20);
  }
  return true;
}

// The texts of the message boxes answered since the last call.
inline QStringList TakeShownTexts() {
  QStringList texts;
  for (const TMessageBox::TShown& shown : TMessageBox::Shown()) texts << shown.Text;
  TMessageBox::ClearShown();
  return texts;
}
