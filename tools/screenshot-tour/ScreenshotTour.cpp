// Renders every window of the desktop program into PNG files for the documentation: the splash,
// the main window with a running service and its log lines (one station's printer failing), the
// status strip at 1024x600, the print history with the failing station's attempts, the database
// settings dialog, the outlet and printer windows, the printer window after a search of a small
// loopback subnet (two kitchen printers that name themselves among hosts that say nothing),
// About, the test receipt's preview, where the build has it the API status dialog, and a first
// start on settings that name no outlet, with the outlet window it opens.
//
// Run by tools/screenshots.sh under Xvfb, with MARJOLA_SETTINGS_FILE and MARJOLA_LOG_DIR pointing
// at a demo restaurant of its own. Message boxes are answered at once so nothing waits for an
// operator. Usage: marjola-screenshot-tour <output folder> [<settings file of a first start>]
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "app/gui/AboutUnit.h"
#include "app/gui/AppStyle.h"
#include "app/gui/DatabaseConnectionSettingsUnit.h"
#include "app/gui/MainUnit.h"
#include "app/gui/MessageDialogs.h"
#include "app/gui/OutletUnit.h"
#include "app/gui/PrintHistoryUnit.h"
#include "app/gui/PrintersUnit.h"
#include "app/gui/ReportPreviewForm.h"
#include "app/gui/SplashUnit.h"
#include "core/ProgramPaths.h"
#include "data/DataUnit1.h"
#include "report/ReportPreview.h"
#include "report/TestReceipt.h"
#include "service/PrintingService.h"

#ifdef MARJOLA_HAVE_APISTATUS
#include "app/apistatus/CheckApiStatusUnit.h"
#endif

namespace {

// Lets the event loop run for a while: windows map, lay out and paint.
void Settle(int milliseconds) {
  QEventLoop loop;
  QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
  loop.exec();
}

// Runs the event loop until the signal comes or the time is up; true when it came.
template <typename Sender, typename Signal>
bool WaitFor(Sender* sender, Signal signal, int milliseconds) {
  QEventLoop loop;
  bool came = false;
  const auto connection = QObject::connect(sender, signal, &loop, [&] {
    came = true;
    loop.quit();
  });
  QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
  loop.exec();
  QObject::disconnect(connection);
  return came;
}

bool Shoot(QWidget& window, const QDir& folder, const QString& name) {
  window.show();
  window.raise();
  Settle(400);
  const QString path = folder.filePath(name);
  if (!window.grab().save(path)) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
  }
  std::printf("  %s\n", qPrintable(path));
  return true;
}

// A small subnet on the loopback network for the printer search: hosts that take the connection
// and say nothing, and two kitchen printers of the same model that answer the status and identity
// requests with their own serial numbers. One port for all, 9100 when it is free.
class TLoopbackPrinters {
 public:
  bool Listen(const QString& prefix, int hosts, const QList<int>& printers) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      qDeleteAll(FServers);
      FServers.clear();
      quint16 port = attempt == 0 ? 9100 : 0;
      bool all = true;
      for (int host = 1; host <= hosts && all; ++host) {
        auto* server = new QTcpServer;
        FServers << server;
        all = server->listen(QHostAddress(prefix + QString::number(host)), port);
        if (!all) break;
        port = server->serverPort();
        const int printer = int(printers.indexOf(host));
        QObject::connect(server, &QTcpServer::newConnection, server, [server, printer] {
          while (QTcpSocket* socket = server->nextPendingConnection()) {
            socket->setParent(server);
            if (printer >= 0) Answer(socket, printer);
          }
        });
      }
      if (all) {
        FPort = port;
        return true;
      }
    }
    return false;
  }
  ~TLoopbackPrinters() { qDeleteAll(FServers); }
  quint16 Port() const { return FPort; }

 private:
  // Real-time status: online, paper fine. GS I 66, 67, 68: maker, model, serial.
  static void Answer(QTcpSocket* socket, int printer) {
    auto pending = std::make_shared<QByteArray>();
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, printer, pending] {
      *pending += socket->readAll();
      while (pending->size() >= 3) {
        if (pending->at(0) == 0x10 && pending->at(1) == 0x04) {
          socket->write(QByteArray(1, 0x12));
        } else if (pending->at(0) == 0x1d && pending->at(1) == 'I') {
          const int n = pending->at(2);
          const QByteArray text = n == 66 ? QByteArray("EPSON")
                                  : n == 67
                                      ? QByteArray("TM-T20III")
                                      : QByteArray(printer == 0 ? "X4ZB012345" : "X4ZB067890");
          socket->write("_" + text + QByteArray(1, '\0'));
        }
        pending->remove(0, 3);
      }
    });
  }

  QList<QTcpServer*> FServers;
  quint16 FPort = 0;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Printing Server"));
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  const QDir folder(QString::fromLocal8Bit(argv[1]));
  if (!folder.mkpath(QStringLiteral("."))) return 1;
  TMessageBox::SetAnswering(true);
  bool ok = true;

  TSettingsStore styleSettings(TSettingsStore::DefaultFilePath());
  {
    TSplashForm splash(styleSettings);
    TrySetStyle(QString::fromLatin1(KMarjolaModernStyle), false);
    splash.SetProgress(60);
    ok &= Shoot(splash, folder, QStringLiteral("splash.png"));
  }

  TMainForm form;
  form.CreateDataModule();
  IPrintingService& service = form.Service();
  service.SetTickInterval(150);
  form.show();
  Settle(300);
  form.btn_StartServiceClick();
  if (!WaitFor(&service, &IPrintingService::CycleFinished, 30000))
    std::fprintf(stderr, "no print cycle ran; the main window shows what happened\n");
  // A tick or two into the next cycle, so the progress bar shows the countdown.
  Settle(350);
  ok &= Shoot(form, folder, QStringLiteral("main-window.png"));
  // The strip on a small screen: the failing station first, and named beside the tiles.
  const QSize normalSize = form.size();
  form.resize(1024, 600);
  ok &= Shoot(form, folder, QStringLiteral("strip-1024x600.png"));
  form.resize(normalSize);
  {
    // The Bar's attempts, in red with their reason, among the tickets that printed.
    TPrintHistoryForm history(&form, service);
    history.show();
    WaitFor(&history, &TPrintHistoryForm::Loaded, 20000);
    ok &= Shoot(history, folder, QStringLiteral("print-history.png"));
  }

  {
    TDatabaseConnectionSettingsForm settings(&form, styleSettings, nullptr);
    settings.show();
    settings.btn_TestConnection->click();
    ok &= Shoot(settings, folder, QStringLiteral("settings-dialog.png"));
  }
  {
    TOutletSetupForm outlets(&form, styleSettings);
    outlets.show();
    WaitFor(&outlets, &TOutletSetupForm::Loaded, 20000);
    ok &= Shoot(outlets, folder, QStringLiteral("outlet-window.png"));
  }
  {
    TPrintersForm printers(&form, styleSettings.FilePath(), ProgramPaths::DataFolder());
    printers.show();
    WaitFor(&printers, &TPrintersForm::StatusesChecked, 20000);
    ok &= Shoot(printers, folder, QStringLiteral("printers-window.png"));
  }
  {
    // A search of a loopback subnet only: 30 hosts, two of them kitchen printers, the Grill's
    // printer chosen already.
    TLoopbackPrinters subnet;
    if (subnet.Listen(QStringLiteral("127.0.92."), 30, {5, 9})) {
      TPrintersFormOptions options;
      options.SearchPort = subnet.Port();
      TPrintersForm printers(&form, styleSettings.FilePath(), ProgramPaths::DataFolder(), options);
      printers.show();
      WaitFor(&printers, &TPrintersForm::StatusesChecked, 20000);
      printers.tbl_Stations->selectRow(0);
      printers.cmb_Kind->setCurrentIndex(TPrintersForm::KindNetwork);
      printers.edt_Address->setText(QStringLiteral("127.0.92.5:%1").arg(subnet.Port()));
      printers.edt_Subnets->setText(QStringLiteral("127.0.92.0/27"));
      printers.btn_FindPrinters->click();
      WaitFor(&printers, &TPrintersForm::SearchFinished, 30000);
      ok &= Shoot(printers, folder, QStringLiteral("printers-search.png"));
    } else {
      std::fprintf(stderr, "cannot listen on 127.0.92.x: no picture of the printer search\n");
    }
  }
  {
    TAboutForm about(&form);
    ok &= Shoot(about, folder, QStringLiteral("about.png"));
  }
  {
    TReport rep_Test;
    TReportPreviewForm preview(OpenTestReceipt(rep_Test, ProgramPaths::ProgramFolder()), &form);
    ok &= Shoot(preview, folder, QStringLiteral("test-receipt-preview.png"));
  }
#ifdef MARJOLA_HAVE_APISTATUS
  {
    // The window's own view of the settings, as the main window opens it.
    TDataModule1 data(styleSettings);
    data.DataModuleCreate();
    TCheckApiStatusForm status(&form, data);
    status.show();
    // Both checks go to closed ports on the loopback network and fail at once.
    Settle(3000);
    ok &= Shoot(status, folder, QStringLiteral("api-status.png"));
  }
#endif
  form.btn_StopServiceClick();

  if (argc >= 3) {
    // A first start: the band says what to do next and the outlet window opens by itself.
    TMainFormOptions options;
    options.SettingsFile = QString::fromLocal8Bit(argv[2]);
    TMainForm first(options);
    first.CreateDataModule();
    SetModalHook([&](QDialog& dialog) {
      if (auto* outlets = qobject_cast<TOutletSetupForm*>(&dialog)) {
        outlets->show();
        if (outlets->Outlets().isEmpty()) WaitFor(outlets, &TOutletSetupForm::Loaded, 20000);
        ok &= Shoot(*outlets, folder, QStringLiteral("first-start-outlet.png"));
      }
      return int(QDialog::Rejected);
    });
    first.show();
    Settle(1500);
    SetModalHook({});
    ok &= Shoot(first, folder, QStringLiteral("first-start.png"));
  }
  return ok ? 0 : 1;
}
