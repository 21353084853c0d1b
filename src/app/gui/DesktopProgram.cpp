#include "app/gui/DesktopProgram.h"

#include <QApplication>

#include "app/gui/AppStyle.h"
#include "app/gui/MainUnit.h"
#include "app/gui/ProgramInfo.h"
#include "app/gui/SingleInstance.h"
#include "app/gui/SplashUnit.h"
#include "data/SettingsStore.h"

int RunDesktopProgram(int& argc, char** argv) {
  // The application comes first here: the message box of a second instance needs it.
  QApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Printing Server"));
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
  TMainForm mainForm(options);
  splash->SetProgress(60);
  mainForm.CreateDataModule();
  splash->SetProgress(100);
  splash->hide();
  splash.reset();

  // The program ends when the main window closes, even from the tray where it was hidden; the
  // windows that close meanwhile (dialogs, the splash) do not end it.
  QApplication::setQuitOnLastWindowClosed(false);
  QObject::connect(&mainForm, &TMainForm::Closed, &app, &QCoreApplication::quit,
                   Qt::QueuedConnection);
  mainForm.show();
  return QApplication::exec();
}
