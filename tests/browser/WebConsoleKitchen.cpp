// A kitchen for the browser tests of the web console: the built program running headless on an
// embedded restaurant (the demo's three stations with network ESC/POS printers in text mode, whose
// paper this program reads, plus a station named like markup and one named in Arabic), its web
// console on a free loopback port and a user with a password set by the program's own command.
//
// It prints one JSON line with where the console is and how to sign in, then takes commands on
// standard input, one per line, each answered by one JSON line:
//
//   paper STATION            the station's tickets as printed, one list of lines per ticket
//   printer STATION down|up  the printer reports paper end before every ticket, or prints again
//   order STATION            a new order of one dish that the station prepares, queued
//   progress                 a number that grows while the program works (log, printers)
//   log                      the program's log lines
//   quit                     stops the program and ends
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "data/AdoConnection.h"
#include "support/FakeEscPosPrinter.h"
#include "support/KitchenSettings.h"
#include "support/TestDatabase.h"

namespace {

const QString KPassword = QStringLiteral("kitchen-console-1");
const QStringList KStations{QStringLiteral("Grill"), QStringLiteral("Bar"),
                            QStringLiteral("Pastry")};
// A dish each station prepares in the demo menu.
const std::map<QString, int> KDishes{
    {QStringLiteral("Grill"), 101}, {QStringLiteral("Bar"), 201}, {QStringLiteral("Pastry"), 301}};

void Say(const QJsonObject& object) {
  std::printf("%s\n", QJsonDocument(object).toJson(QJsonDocument::Compact).constData());
  std::fflush(stdout);
}

QProcessEnvironment Environment(const QTemporaryDir& folder) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("MARJOLA_SETTINGS_FILE"),
                     folder.filePath(QStringLiteral("settings.ini")));
  environment.insert(QStringLiteral("MARJOLA_LOG_DIR"), folder.filePath(QStringLiteral("logs")));
  environment.insert(QStringLiteral("MARJOLA_STATE_DIR"), folder.filePath(QStringLiteral("state")));
  environment.insert(QStringLiteral("MARJOLA_CONTROL_SOCKET"),
                     folder.filePath(QStringLiteral("control")));
  return environment;
}

QStringList LogLines(const QTemporaryDir& folder) {
  QStringList lines;
  const QDir logs(folder.filePath(QStringLiteral("logs")));
  for (const QString& name :
       logs.entryList({QStringLiteral("Log_*.txt")}, QDir::Files, QDir::Name)) {
    QFile file(logs.filePath(name));
    if (file.open(QIODevice::ReadOnly))
      lines << QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir folder;
  QDir(folder.path()).mkpath(QStringLiteral("logs"));
  QDir(folder.path()).mkpath(QStringLiteral("tickets"));
  const std::unique_ptr<TTestDatabase> db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
  db->Exec(QStringLiteral(
      "insert into KitchenStations (Station_ID, Station_Name) values (4, '<img src=x "
      "onerror=alert(1)>');\ninsert into KitchenStations (Station_ID, Station_Name) values (5, "
      "'المشاوي');"));

  std::map<QString, std::unique_ptr<TFakeEscPosPrinter>> printers;
  QString routes =
      QStringLiteral("[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Printers]\n");
  for (const QString& station : KStations) {
    auto& printer = printers[station] = std::make_unique<TFakeEscPosPrinter>();
    if (!printer->Listen()) {
      Say({{QStringLiteral("error"), QStringLiteral("a printer cannot listen")}});
      return 1;
    }
    routes += QStringLiteral("%1=%2?mode=text\n").arg(station, printer->Url());
  }
  QFile settings(folder.filePath(QStringLiteral("settings.ini")));
  if (!settings.open(QIODevice::WriteOnly)) return 1;
  settings.write(
      KitchenSettingsText(db->Target(), folder.filePath(QStringLiteral("tickets")),
                          routes + QStringLiteral("[\\Software\\Kelvane Solutions\\Marjola RMS\\"
                                                  "Printing Server\\Web Console]\n"
                                                  "Listen=127.0.0.1:0\n"))
          .toUtf8());
  settings.close();

  const QString program =
      QCoreApplication::applicationDirPath() + QStringLiteral("/marjola-printing-server");
  QProcess setPassword;
  setPassword.setProcessEnvironment(Environment(folder));
  setPassword.start(program, {QStringLiteral("--set-web-password")});
  setPassword.write(KPassword.toUtf8() + '\n');
  setPassword.closeWriteChannel();
  if (!setPassword.waitForFinished(120000) || setPassword.exitCode() != 0) {
    Say({{QStringLiteral("error"), QStringLiteral("--set-web-password failed")}});
    return 1;
  }

  QProcess service;
  service.setProcessEnvironment(Environment(folder));
  service.setProcessChannelMode(QProcess::MergedChannels);
  service.setStandardOutputFile(QProcess::nullDevice());
  service.start(program,
                {QStringLiteral("--headless"), QStringLiteral("--tick-ms"), QStringLiteral("100")});
  if (!service.waitForStarted()) return 1;
  // Waits for the console's address for as long as the log grows.
  static const QRegularExpression listening(
      QStringLiteral("Web console listening on (http://127\\.0\\.0\\.1:\\d+/)"));
  QString url;
  qsizetype seen = -1;
  for (int quiet = 0; url.isEmpty() && quiet < 600; ++quiet) {
    const QStringList lines = LogLines(folder);
    for (const QString& line : lines) {
      const QRegularExpressionMatch match = listening.match(line);
      if (match.hasMatch()) url = match.captured(1);
    }
    if (lines.size() != seen) {
      seen = lines.size();
      quiet = 0;
    }
    if (service.state() == QProcess::NotRunning) break;
    QThread::msleep(100);
  }
  if (url.isEmpty()) {
    Say({{QStringLiteral("error"), QStringLiteral("the web console did not listen")}});
    return 1;
  }
  Say({{QStringLiteral("url"), url},
       {QStringLiteral("user"), QStringLiteral("admin")},
       {QStringLiteral("password"), KPassword}});

  qint64 nextOrder = 5001;
  std::string input;
  while (std::getline(std::cin, input)) {
    const QStringList words = QString::fromStdString(input).split(QLatin1Char(' '));
    const QString command = words.value(0);
    const QString station = words.value(1);
    if (command == QLatin1String("quit")) break;
    if (command == QLatin1String("paper") && printers.count(station)) {
      QJsonArray tickets;
      for (const TFakeEscPosPrinter::TTextTicket& ticket : printers[station]->TextTickets()) {
        QJsonArray lines;
        for (const TFakeEscPosPrinter::TPrintedLine& line : ticket.Lines) lines.append(line.Text);
        tickets.append(lines);
      }
      Say({{QStringLiteral("tickets"), tickets}});
    } else if (command == QLatin1String("printer") && printers.count(station)) {
      printers[station]->SetStatus(words.value(2) == QLatin1String("down")
                                       ? TFakeEscPosPrinter::TStatus::PaperEnd
                                       : TFakeEscPosPrinter::TStatus::Online);
      Say({{QStringLiteral("ok"), true}});
    } else if (command == QLatin1String("order") && KDishes.count(station)) {
      const qint64 master = nextOrder++;
      db->ExecAtomically(
          QStringLiteral(
              "insert into OrdersMaster (Customer_ID, Restaurant_ID, Outlet_ID, Master_ID, "
              "Order_Seq, Order_Kind_Desc, Open_DateTime, Waiter_Name, Order_Upper_Line, "
              "Order_Downer_Line, Master_Remarks, Close_DateTime, Order_PayOption) values (1, 1, "
              "1, %1, %2, 'Dine In', '2026-12-12 20:00:00', 'Sami Haddad', 'Main Hall', 'Table "
              "9', '', null, 'Cash');\n"
              "insert into OrdersDetails (Detail_ID, Customer_ID, Restaurant_ID, Outlet_ID, "
              "Master_ID, Item_ID, Displayed_Name_PL, Displayed_Name_SL, Remarks, Category_ID, "
              "Item_QTY, isPrinted) values (%1, 1, 1, 1, %1, %3, 'Dish %1', 'طبق', '', 1, 1, 0);\n"
              "insert into ReadyToPrint (RTP_ID, Master_ID, Customer_ID, Restaurant_ID, "
              "Outlet_ID) values (%1, %1, 1, 1, 1);")
              .arg(master)
              .arg(master - 5000 + 100)
              .arg(KDishes.at(station)));
      Say({{QStringLiteral("order"), master}});
    } else if (command == QLatin1String("progress")) {
      qint64 progress = 0;
      for (const auto& [name, printer] : printers)
        progress += printer->BytesReceived() + printer->StatusRequests();
      for (const QString& line : LogLines(folder)) progress += line.size();
      Say({{QStringLiteral("progress"), progress},
           {QStringLiteral("running"), service.state() != QProcess::NotRunning}});
    } else if (command == QLatin1String("log")) {
      Say({{QStringLiteral("lines"), QJsonArray::fromStringList(LogLines(folder))}});
    } else {
      Say({{QStringLiteral("error"), QStringLiteral("unknown command")}});
    }
  }
  service.terminate();
  if (!service.waitForFinished(30000)) service.kill();
  return 0;
}
