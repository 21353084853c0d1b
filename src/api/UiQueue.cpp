#include "api/UiQueue.h"

#include <QCoreApplication>
#include <QThread>
#include <QtDebug>
#include <exception>

void QueueOnUi(std::function<void()> UiProc) {
  if (!UiProc) return;
  QCoreApplication* app = QCoreApplication::instance();
  // Without an application object there is no UI thread whose queue would ever run the job.
  if (app == nullptr) return;
  if (QThread::currentThread() == app->thread()) {
    UiProc();
    return;
  }
  QMetaObject::invokeMethod(
      app,
      [proc = std::move(UiProc)] {
        // Qt does not support exceptions that unwind through its event loop.
        try {
          proc();
        } catch (const std::exception& error) {
          qWarning("A job on the UI thread failed: %s", error.what());
        } catch (...) {
          qWarning("A job on the UI thread failed with an unknown error");
        }
      },
      Qt::QueuedConnection);
}
