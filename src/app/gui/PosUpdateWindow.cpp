/*
 * Shows the self-update's questions, failures and download progress for a workflow that calls in
 * through IPosUpdateView. PromptUpdate and LockOwner both mark that an update was offered, and
 * that switches ShowFailure from the CheckFailed callback to a message box. ShowProgress builds a
 * new fixed-size progress window each time and tracks it through QPointers, so UpdateProgress does
 * nothing once the window is gone. HideProgress and the destructor delete it. LockOwner remembers
 * whether the owner was enabled, so UnlockOwner restores that state instead of forcing the owner
 * on.
 */
#include "app/gui/PosUpdateWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWidget>

#include "app/gui/MessageDialogs.h"

namespace {

// An operator who closes the progress window would not stop the download, only lose sight of it,
// so every request to close it is refused.
class TPosUpdateProgressForm final : public QDialog {
 public:
  explicit TPosUpdateProgressForm(QWidget* owner)
      : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {}
  // Escape and the dialog's own rejection paths end in reject(). An empty override keeps the
  // window open.
  void reject() override {}

 protected:
  // Covers the title bar's close button and any close request from the window system.
  void closeEvent(QCloseEvent* event) override { event->ignore(); }
};

}  // namespace

TPosUpdateWindow::TPosUpdateWindow(QWidget* owner, TCallbacks callbacks)
    : QObject(owner), FOwner(owner), FCallbacks(std::move(callbacks)) {}

TPosUpdateWindow::~TPosUpdateWindow() {
  // The progress window's parent is the owner widget, not this object. Without this call it would
  // stay on screen after this object is gone.
  HideProgress();
}

bool TPosUpdateWindow::AskToUpgrade(QWidget* parent, const QString& message, bool mandatory) {
  // Yes stands for "Upgrade" in both variants. Every other answer returns false, whether it is No
  // ("Exit" or "Not Now") or anything else the box returns.
  const QMessageBox::StandardButton answer =
      mandatory
          ? MyMessageDlg(parent, message, TMsgDlgType::Warning, QMessageBox::Yes | QMessageBox::No,
                         {QStringLiteral("Upgrade"), QStringLiteral("Exit")},
                         QStringLiteral("Update Required"))
          : MyMessageDlg(parent, message, TMsgDlgType::Information,
                         QMessageBox::Yes | QMessageBox::No,
                         {QStringLiteral("Upgrade"), QStringLiteral("Not Now")},
                         QStringLiteral("New Version Available"));
  return answer == QMessageBox::Yes;
}

bool TPosUpdateWindow::PromptUpdate(const QString& Message, bool Mandatory) {
  // This is set before the question is asked. Any failure after the operator answers, either way,
  // is then shown in a box and not passed to CheckFailed.
  FOffered = true;
  return AskToUpgrade(FOwner, Message, Mandatory);
}

void TPosUpdateWindow::ShowFailure(const QString& Message) {
  // This path is taken only before anything was offered, and only when a callback is set. For
  // example, a server that does not answer at startup goes to CheckFailed, while a download
  // failing after "Upgrade" gets a box.
  if (!FOffered && FCallbacks.CheckFailed) {
    FCallbacks.CheckFailed(Message);
    return;
  }
  // Without a parent the box is centred on the screen.
  QMessageBox box(QMessageBox::NoIcon, QApplication::applicationDisplayName(), Message,
                  QMessageBox::Ok);
  TMessageBox::Run(box);
}

void TPosUpdateWindow::LockOwner() {
  FOffered = true;
  if (!FOwner) return;
  // The owner's state is remembered so that UnlockOwner leaves a window that was already disabled
  // still disabled.
  FOwnerWasEnabled = FOwner->isEnabled();
  FOwner->setEnabled(false);
  // Disabling a window disables its tray menu with it, which lives as its child. A menu is a
  // window of its own, so it can be enabled under a disabled owner.
  for (QSystemTrayIcon* tray : FOwner->findChildren<QSystemTrayIcon*>()) {
    if (QMenu* menu = tray->contextMenu()) menu->setEnabled(true);
  }
}

void TPosUpdateWindow::UnlockOwner() {
  if (FOwner) FOwner->setEnabled(FOwnerWasEnabled);
}

void TPosUpdateWindow::ShowProgress(const QString& Heading, const QString& Detail) {
  // Any earlier progress window is deleted first, so at most one exists at a time.
  HideProgress();
  auto* form = new TPosUpdateProgressForm(FOwner);
  form->setWindowTitle(QStringLiteral("Downloading Update"));
  form->setFixedSize(500, 150);

  auto* heading = new QLabel(Heading, form);
  heading->setGeometry(20, 18, 460, 20);
  auto* bar = new QProgressBar(form);
  bar->setObjectName(QStringLiteral("FProgressBar"));
  bar->setGeometry(20, 55, 460, 24);
  bar->setRange(0, 100);
  bar->setValue(0);
  auto* detail = new QLabel(Detail, form);
  detail->setObjectName(QStringLiteral("FDetail"));
  detail->setGeometry(20, 92, 460, 20);

  // These are QPointers, so they become null if the dialog is destroyed elsewhere (for example
  // with its owner). UpdateProgress checks them for exactly that.
  FProgress = form;
  FProgressBar = bar;
  FDetail = detail;

  // The window is centred on the owner's screen, or on the primary screen when there is no owner.
  QScreen* screen = FOwner ? FOwner->screen() : QGuiApplication::primaryScreen();
  if (screen != nullptr) form->move(screen->availableGeometry().center() - form->rect().center());
  form->show();
  // repaint() paints immediately instead of scheduling a paint. The labels and bar are therefore
  // drawn before control returns to the caller.
  form->repaint();
}

void TPosUpdateWindow::UpdateProgress(int Percent, const QString& Detail) {
  // Before ShowProgress or after HideProgress these pointers are null, and a progress report is
  // ignored.
  if (!FProgressBar || !FDetail) return;
  FProgressBar->setValue(Percent);
  FDetail->setText(Detail);
}

void TPosUpdateWindow::HideProgress() {
  // The members are cleared before the delete. When no window is shown, the pointer is null and
  // the delete does nothing.
  QDialog* progress = FProgress.data();
  FProgress = nullptr;
  FProgressBar = nullptr;
  FDetail = nullptr;
  delete progress;
}

void TPosUpdateWindow::ClosePos() {
  if (FCallbacks.ClosePos) FCallbacks.ClosePos();
}

void TPosUpdateWindow::Finished() {
  if (FCallbacks.Finished) FCallbacks.Finished();
}
