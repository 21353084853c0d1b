#include "app/gui/DesktopProgram.h"

#include <QApplication>
#include <cstdio>

#include "app/gui/AppStyle.h"
#include "app/gui/MainUnit.h"
#include "app/gui/MessageDialogs.h"
#include "app/gui/ProgramInfo.h"
#include "app/gui/SingleInstance.h"
#include "app/gui/SplashUnit.h"
#include "core/LogSink.h"
#include "data/SettingsStore.h"
#include "service/PrintingService.h"
#include "service/ServiceManagerNotify.h"

bool SettingsFileUsable(const QString& settingsFile, ILogSink& log, bool showMessageBox) {
  const QString problem = TSettingsStore(settingsFile).ReadProblem();
  if (problem.isEmpty()) return true;
  const QString message =
      QStringLiteral(
          "The settings file %1 cannot be read (%2); the printing server does not "
          "start on built-in settings. Make the file readable and start it again.")
          .arg(settingsFile, problem);
  std::fprintf(stderr, "%s\n", qPrintable(message));
  log.WriteToLogFile(message);
  if (showMessageBox) TMessageBox::ShowError(nullptr, message);
  return false;
}

int RunDesktopProgram() {
  TSingleInstanceLock lock;
  if (!AcquireSingleInstance(lock)) return 1;
  QApplication::setWindowIcon(QIcon(MarjolaEmblem(64)));

  TSettingsStore styleSettings(TSettingsStore::DefaultFilePath());
  auto splash = std::make_unique<TSplashForm>(styleSettings);
  splash->show();
  QCoreApplication::processEvents();
  splash->SetProgress(40);

  TrySetStyle(QString::fromLatin1(KMarjolaModernStyle), true);

  TMainFormOptions options;
  options.StartUpdateCheck = &TMainForm::StartPosUpdateWorkflow;
  // Every line of the day's log also goes to standard error, as the headless program's do: on
  // the thread that wrote it (the write is one system call), with the journal's priorities when
  // systemd started the program.
  static const TServiceStderr output;
  options.WireService = [](IPrintingService& service) {
    QObject::connect(
        &service, &IPrintingService::Logged, &service,
        [](int priority, const QString& message, const QString& line) {
          output.Write(priority, message, line);
        },
        Qt::DirectConnection);
  };
  TMainForm mainForm(options);
  splash->SetProgress(60);
  mainForm.CreateDataModule();
  splash->SetProgress(100);
  splash->hide();
  splash.reset();

  // The program ends when the main window closes, even from the tray where it was hidden; the
  // windows that close meanwhile (dialogs, the splash) do not end it.
  QApplication::setQuitOnLastWindowClosed(false);
  QObject::connect(&mainForm, &TMainForm::Closed, QCoreApplication::instance(),
                   &QCoreApplication::quit, Qt::QueuedConnection);
  mainForm.show();
  return QApplication::exec();
}
