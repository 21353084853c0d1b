#pragma once

#include <QColor>
#include <QDialog>
#include <QDialogButtonBox>
#include <QString>
#include <functional>

#include "api/ApiHttp.h"
#include "core/Clock.h"
#include "discovery/AutoDiscoveryHelper.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QThreadPool;
class QToolButton;
class TActivityIndicator;
class TDataModule1;

// The API status dialog: shows whether the vendor's cloud API and the on-premises service
// MarjolaLocalAPI answer their health endpoint, lets the operator repair the local service's
// address (typed, or found on the LAN by Auto-Discover) and copies a combined report for support.
//
// Showing the dialog checks both services at once through TApiHttp::Shared() and
// TApiHttp::Local() (their health path GeneralUtilities/GetApiStatus); the buttons that start work
// stay disabled until every outstanding answer has arrived. A new local address is stored through
// UpdateLocalApiConfig. The dialog refuses to close while a discovery runs; answers that arrive
// after it closed are dropped, and nothing that a worker posts back touches a destroyed dialog.
//
// The local API key is a secret: its edit box masks it until the operator asks to see it.
//
// The main window creates the dialog, exec()s it and destroys it. User-interface thread only; the
// discovery and the HTTP requests run on WorkerPool() and report back through the UI thread's
// queue.
class TCheckApiStatusForm : public QDialog {
  Q_OBJECT

 public:
  // The modal result of the Close button.
  static constexpr int KCloseResult = QDialogButtonBox::Close;

  // The dialog reads and stores the local address and key through data; clock gives the times
  // written into the reports.
  TCheckApiStatusForm(QWidget* owner, TDataModule1& data,
                      const IClock& clock = TSystemClock::Instance());
  ~TCheckApiStatusForm() override;

  // The pool that runs the dialog's HTTP checks and its LAN search; their results come back
  // through the UI thread's queue. Whoever must know that none of this work is left (the program
  // before it ends, a test) waits for this pool. Any thread.
  static QThreadPool& WorkerPool();

  // Closing (the Close button, the window's close box, Escape) asks FormCloseQuery first.
  void done(int result) override;

 signals:
  // The status hint under the local address changed (text and colour), also while a discovery
  // reports its progress.
  void LocalHintChanged(const QString& AText, const QColor& AColour);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  enum class THint { Working, Success, Failure };

  void BuildControls();
  void FormCreate();
  void FormShow();
  bool FormCloseQuery();

  void btn_ReCheckClick();
  void btn_AutoDiscoverLocalClick();
  void btn_SaveTestLocalClick();
  void btn_CopyClipboardClick();
  void btn_CloseClick();

  void RunCheck();
  void RunLocalCheckOnly();
  void StartLocalRequest();
  void SetControlsEnabled(bool AEnabled);
  void CheckAllCompleted();
  void ShowCloudResult(const THttpResult& AResult);
  void ShowLocalResult(const THttpResult& AResult);
  void DiscoveryCompleted(const TLocalApiDiscoveryResult& ADiscRes, quint16 APort);
  void SetHint(THint AKind, const QString& AText);
  void ShowMessage(const QString& AText);

  TDataModule1& FData;
  const IClock& FClock;

  bool FCloudCompleted = false;
  bool FLocalCompleted = false;
  bool FIsDiscovering = false;
  // Each request carries the number of the check it belongs to; an answer whose number is no
  // longer current (the dialog was closed, or a newer check started) is dropped.
  quint64 FCloudCheck = 0;
  quint64 FLocalCheck = 0;

  QGroupBox* gbCloud = nullptr;
  QPlainTextEdit* MemoCloud = nullptr;
  QGroupBox* gbLocal = nullptr;
  QLabel* lblLocalUrl = nullptr;
  QLineEdit* edt_LocalUrl = nullptr;
  QPushButton* btn_AutoDiscoverLocal = nullptr;
  QLabel* lblLocalKey = nullptr;
  QLineEdit* edt_LocalKey = nullptr;
  QToolButton* btn_ShowLocalKey = nullptr;
  QPushButton* btn_SaveTestLocal = nullptr;
  QLabel* lblLocalHint = nullptr;
  QPlainTextEdit* MemoLocal = nullptr;
  QPushButton* btn_ReCheck = nullptr;
  QPushButton* btn_CopyClipboard = nullptr;
  TActivityIndicator* ActivityIndicator1 = nullptr;
  QPushButton* btn_Close = nullptr;
};
