#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

#include "update/PosUpdateUnit.h"

class QDialog;
class QLabel;
class QProgressBar;
class QWidget;

// The self-update as the operator sees it: the question whether to upgrade, the failure boxes,
// the owner window locked while an update is under way, and the download's progress window,
// which cannot be closed. The workflow (TPosUpdateWorkflow) decides; this only shows. Messages go
// through TMessageBox, so tests answer them in advance.
//
// Locking disables the owner but keeps the menus of its tray icons usable: the operator must
// still reach them (to show the window, or to exit) while a required update downloads.
//
// Created by the owner window as its child; the owner detaches the workflow before this goes.
// User-interface thread only.
class TPosUpdateWindow final : public QObject, public IPosUpdateView {
 public:
  struct TCallbacks {
    std::function<void()> ClosePos;
    std::function<void()> Finished;
    // A failure of the check itself (no answer from the server, no network), before anything
    // was offered: reported here instead of a box, so that a machine without internet is not
    // held up by a question nobody needs to answer. Empty: a box, as for every other failure.
    std::function<void(const QString& message)> CheckFailed;
  };

  TPosUpdateWindow(QWidget* owner, TCallbacks callbacks);
  ~TPosUpdateWindow() override;

  // The question of the desktop program: "Upgrade" and "Exit" for a mandatory update, "Upgrade"
  // and "Not Now" otherwise; true for "Upgrade".
  static bool AskToUpgrade(QWidget* parent, const QString& message, bool mandatory);

  bool PromptUpdate(const QString& Message, bool Mandatory) override;
  void ShowFailure(const QString& Message) override;
  void LockOwner() override;
  void UnlockOwner() override;
  void ShowProgress(const QString& Heading, const QString& Detail) override;
  void UpdateProgress(int Percent, const QString& Detail) override;
  void HideProgress() override;
  void ClosePos() override;
  void Finished() override;

  // The progress window while it is shown; null otherwise.
  QDialog* ProgressWindow() const { return FProgress.data(); }

 private:
  QPointer<QWidget> FOwner;
  TCallbacks FCallbacks;
  bool FOwnerWasEnabled = true;
  // An update was offered or is required: its failures need the operator's eyes.
  bool FOffered = false;
  QPointer<QDialog> FProgress;
  QPointer<QProgressBar> FProgressBar;
  QPointer<QLabel> FDetail;
};
