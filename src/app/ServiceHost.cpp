#include "app/ServiceHost.h"

#include <QSemaphore>
#include <atomic>

// Asks the window's IOperatorDialogs on the window's thread and lets the service thread wait
// for the answer. The wait ends early, with "No", when the host goes away: the owner's thread may
// then be waiting for the service thread itself, and a blocking call would never return.
class TServiceHost::TQueuedDialogs final : public IOperatorDialogs {
 public:
  TQueuedDialogs(IOperatorDialogs* target, QObject* window) : FWindow(window), FTarget(target) {}

  bool Confirm(const QString& text) override {
    bool answer = false;
    Ask([this, text, &answer] { answer = FTarget->Confirm(text); });
    return answer;
  }
  void Menu_DatabaseSettingsClick() override {
    Ask([this] { FTarget->Menu_DatabaseSettingsClick(); });
  }
  void Abandon() {
    FAbandoned = true;
    FAnswered.release(1000);
  }

 private:
  void Ask(const std::function<void()>& question) {
    if (!FTarget || FAbandoned) return;
    if (!FWindow) {
      // Answers that need no window (headless) are given on the service thread.
      question();
      return;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    QMetaObject::invokeMethod(
        FWindow,
        [this, question, done] {
          if (!FAbandoned) question();
          *done = true;
          FAnswered.release();
        },
        Qt::QueuedConnection);
    while (!*done && !FAbandoned) FAnswered.tryAcquire(1, 100);
  }

  // The window that answers, on its own thread; null when the answers need none.
  QPointer<QObject> FWindow;
  IOperatorDialogs* FTarget;
  std::atomic<bool> FAbandoned{false};
  QSemaphore FAnswered;
};

TServiceHost::TServiceHost(const TPrintingServer::TOptions& options, QObject* window,
                           QObject* parent)
    : QObject(parent), FDialogs(std::make_unique<TQueuedDialogs>(options.Dialogs, window)) {
  FThread.setObjectName(QStringLiteral("Printing service"));
  FAnchor.moveToThread(&FThread);
  FThread.start();
  TPrintingServer::TOptions serverOptions = options;
  serverOptions.Dialogs = FDialogs.get();
  // Created on its thread, so that every timer, connection and child lives there.
  Call([this, serverOptions] { FServer = new TPrintingServer(serverOptions); });
}

TServiceHost::~TServiceHost() {
  if (FServer) {
    FServer->CancelWork();
    FServer->CancelReprints();
    FDialogs->Abandon();
    Call([this] {
      delete FServer;
      FServer = nullptr;
    });
  }
  FThread.quit();
  FThread.wait();
}

void TServiceHost::Post(std::function<void()> work) {
  QMetaObject::invokeMethod(FServer, std::move(work), Qt::QueuedConnection);
}

void TServiceHost::Call(const std::function<void()>& work) {
  QMetaObject::invokeMethod(&FAnchor, work, Qt::BlockingQueuedConnection);
}

void TServiceHost::RequestStop() {
  FServer->CancelWork();
  Post([server = FServer] { server->StopCommand(); });
}

void TServiceHost::RequestExit() {
  FServer->CancelWork();
  FServer->CancelReprints();
  // A question the service waits for (after a failed start) is answered "No" at once.
  FDialogs->Abandon();
  Post([server = FServer] { server->ExitCommand(); });
}

void TServiceHost::WriteToLog(const QString& line) {
  Post([server = FServer, line] { server->Log.WriteToLogFile(line); });
}
