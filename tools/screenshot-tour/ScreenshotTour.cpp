// Renders every window of the desktop program into PNG files for the documentation: the splash,
// the main window with a running service and its log lines (one station's printer failing), the
// status strip at 1024x600, the database settings dialog, the outlet and printer windows, About,
// the test receipt's preview, where the build has it the API status dialog, and a first start on
// settings that name no outlet, with the outlet window it opens.
//
// Run by tools/screenshots.sh under Xvfb, with MARJOLA_SETTINGS_FILE and MARJOLA_LOG_DIR pointing
// at a demo restaurant of its own. Message boxes are answered at once so nothing waits for an
// operator. Usage: marjola-screenshot-tour <output folder> [<settings file of a first start>]
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QPushButton>
#include <QTimer>
#include <cstdio>

#include "app/gui/AboutUnit.h"
#include "app/gui/AppStyle.h"
#include "app/gui/DatabaseConnectionSettingsUnit.h"
#include "app/gui/MainUnit.h"
#include "app/gui/MessageDialogs.h"
#include "app/gui/OutletUnit.h"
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
