/*
 * Builds and runs the API status dialog: showing it starts two health requests, cloud and local,
 * on the shared worker pool, and each answer becomes a report on the UI thread. A completion flag
 * per side and a discovery flag decide when the action buttons come back, and a check number that
 * no longer matches drops a stale answer. Save & Test and a successful Auto-Discover store the
 * local address through UpdateLocalApiConfig and then re-check only the local side. Workers reach
 * the dialog only through a QPointer inside jobs queued onto the UI thread.
 */
#include "app/apistatus/CheckApiStatusUnit.h"

#include <QClipboard>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QThreadPool>
#include <QToolButton>
#include <QVBoxLayout>
#include <exception>

#include "api/UiQueue.h"
#include "app/apistatus/ActivityIndicator.h"
#include "app/apistatus/ApiStatusReport.h"
#include "app/gui/MessageDialogs.h"
#include "core/WorkerPool.h"
#include "data/DataUnit1.h"
#include "service/ApiConfiguration.h"

namespace {

const QString KHealthPath = QStringLiteral("GeneralUtilities/GetApiStatus");

// Hint colours chosen by SetHint: navy while work runs, green on success, red on failure.
const QColor KNavy(0, 0, 128);
const QColor KGreen(0, 128, 0);
const QColor KRed(255, 0, 0);

// Runs ARequest on the dialog's pool and hands its result to AOnCompleted on the UI thread.
void RequestOnWorker(std::function<THttpResult()> ARequest,
                     std::function<void(const THttpResult&)> AOnCompleted) {
  // The inner catch turns a std::exception thrown by the request into a result, so a failed
  // request is still reported as a failure; anything else, or a failure while queuing, lands in
  // the outer catch, where only a warning is logged and no result is reported.
  TCheckApiStatusForm::WorkerPool().start(
      [request = std::move(ARequest), done = std::move(AOnCompleted)]() mutable {
        // Nothing may leave a worker task.
        try {
          THttpResult result;
          try {
            result = request();
          } catch (const std::exception& failure) {
            result = TApiHttp::ExceptionToResult(failure);
          }
          // done and result are moved into the queued job, so the callback runs on the UI thread
          // with the result moved into it.
          QueueOnUi([done = std::move(done), result = std::move(result)] { done(result); });
        } catch (...) {
          qWarning("An API status check could not report its result");
        }
      });
}

QFont DialogFont() {
  QFont font;
  // Qt falls back through the listed families in order, taking the first one that is installed.
  font.setFamilies(
      {QStringLiteral("Segoe UI"), QStringLiteral("Noto Sans"), QStringLiteral("DejaVu Sans")});
  font.setPointSize(9);
  // Stated explicitly so that the bold captions of the group boxes do not pass to their contents.
  font.setWeight(QFont::Normal);
  return font;
}

QFont ReportFont() {
  QFont font;
  font.setFamilies({QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono"),
                    QStringLiteral("Liberation Mono")});
  font.setStyleHint(QFont::Monospace);
  font.setPointSize(9);
  font.setWeight(QFont::Normal);
  return font;
}

QPlainTextEdit* NewReportBox(QWidget* parent, const char* name) {
  // Read-only monospaced boxes keep the "Name : value" report lines lined up in columns.
  auto* box = new QPlainTextEdit(parent);
  box->setObjectName(QLatin1String(name));
  box->setReadOnly(true);
  box->setFont(ReportFont());
  box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  return box;
}

QPushButton* NewButton(QWidget* parent, const char* name, const QString& caption) {
  auto* button = new QPushButton(caption, parent);
  button->setObjectName(QLatin1String(name));
  // Enter in an edit box must not start a check, a save or a LAN search by itself.
  button->setAutoDefault(false);
  return button;
}

}  // namespace

TCheckApiStatusForm::TCheckApiStatusForm(QWidget* owner, TDataModule1& data, const IClock& clock)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      FData(data),
      FClock(clock) {
  // BuildControls must run before FormCreate, which writes into the widgets it creates.
  BuildControls();
  FormCreate();
}

TCheckApiStatusForm::~TCheckApiStatusForm() = default;

QThreadPool& TCheckApiStatusForm::WorkerPool() {
  return SharedWorkerPool();
}

// Two columns, the cloud box fixed at 420 pixels and the local box taking the remaining width, sit
// above a bottom bar whose stretch pushes Close to the right.
void TCheckApiStatusForm::BuildControls() {
  setObjectName(QStringLiteral("CheckApiStatusForm"));
  setWindowTitle(QStringLiteral("API Status & Connectivity Diagnostics"));
  setFont(DialogFont());
  resize(860, 540);

  QFont bold = DialogFont();
  bold.setBold(true);

  gbCloud = new QGroupBox(QStringLiteral(" Cloud API (Online Services) "), this);
  gbCloud->setObjectName(QStringLiteral("gbCloud"));
  gbCloud->setFont(bold);
  gbCloud->setFixedWidth(420);
  MemoCloud = NewReportBox(gbCloud, "MemoCloud");
  auto* cloudLayout = new QVBoxLayout(gbCloud);
  cloudLayout->addWidget(MemoCloud);

  gbLocal = new QGroupBox(QStringLiteral(" Local API (On-Premises Services) "), this);
  gbLocal->setObjectName(QStringLiteral("gbLocal"));
  gbLocal->setFont(bold);

  auto* addressPanel = new QWidget(gbLocal);
  addressPanel->setFont(DialogFont());
  addressPanel->setFixedHeight(122);
  lblLocalUrl = new QLabel(QStringLiteral("Local API URL (default port 5151):"), addressPanel);
  lblLocalUrl->setObjectName(QStringLiteral("lblLocalUrl"));
  edt_LocalUrl = new QLineEdit(addressPanel);
  edt_LocalUrl->setObjectName(QStringLiteral("edt_LocalUrl"));
  btn_AutoDiscoverLocal =
      NewButton(addressPanel, "btn_AutoDiscoverLocal", QStringLiteral("Auto-Discover"));
  lblLocalKey = new QLabel(QStringLiteral("Local API Key (X-Api-Key):"), addressPanel);
  lblLocalKey->setObjectName(QStringLiteral("lblLocalKey"));
  edt_LocalKey = new QLineEdit(addressPanel);
  edt_LocalKey->setObjectName(QStringLiteral("edt_LocalKey"));
  edt_LocalKey->setEchoMode(QLineEdit::Password);
  btn_ShowLocalKey = new QToolButton(addressPanel);
  btn_ShowLocalKey->setObjectName(QStringLiteral("btn_ShowLocalKey"));
  btn_ShowLocalKey->setText(QStringLiteral("Show"));
  btn_ShowLocalKey->setToolTip(QStringLiteral("Show or hide the key"));
  btn_ShowLocalKey->setCheckable(true);
  // A doubled ampersand shows a single "&" instead of marking a shortcut letter.
  btn_SaveTestLocal = NewButton(addressPanel, "btn_SaveTestLocal", QStringLiteral("Save && Test"));
  lblLocalHint = new QLabel(addressPanel);
  lblLocalHint->setObjectName(QStringLiteral("lblLocalHint"));
  QFont hintFont = DialogFont();
  hintFont.setPointSize(8);
  lblLocalHint->setFont(hintFont);
  lblLocalHint->setStyleSheet(QStringLiteral("QLabel { color: #000080; font-size: 8pt; }"));
  // One line that never widens the dialog; a longer hint is cut at the edge and readable in full
  // as the label's tool tip.
  lblLocalHint->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  lblLocalHint->setMinimumWidth(1);
  lblLocalHint->setTextFormat(Qt::PlainText);

  auto* addressLayout = new QGridLayout(addressPanel);
  addressLayout->setContentsMargins(0, 0, 0, 0);
  addressLayout->addWidget(lblLocalUrl, 0, 0, 1, 3);
  addressLayout->addWidget(edt_LocalUrl, 1, 0, 1, 2);
  addressLayout->addWidget(btn_AutoDiscoverLocal, 1, 2);
  addressLayout->addWidget(lblLocalKey, 2, 0, 1, 3);
  addressLayout->addWidget(edt_LocalKey, 3, 0);
  addressLayout->addWidget(btn_ShowLocalKey, 3, 1);
  addressLayout->addWidget(btn_SaveTestLocal, 3, 2);
  addressLayout->addWidget(lblLocalHint, 4, 0, 1, 3);
  addressLayout->setColumnStretch(0, 1);

  MemoLocal = NewReportBox(gbLocal, "MemoLocal");
  auto* localLayout = new QVBoxLayout(gbLocal);
  localLayout->addWidget(addressPanel);
  localLayout->addWidget(MemoLocal, 1);

  auto* bottomBar = new QWidget(this);
  bottomBar->setFixedHeight(54);
  btn_ReCheck = NewButton(bottomBar, "btn_ReCheck", QStringLiteral("Check Both APIs"));
  btn_CopyClipboard = NewButton(bottomBar, "btn_CopyClipboard", QStringLiteral("Copy Full Report"));
  ActivityIndicator1 = new TActivityIndicator(bottomBar);
  ActivityIndicator1->setObjectName(QStringLiteral("ActivityIndicator1"));
  btn_Close = NewButton(bottomBar, "btn_Close", QStringLiteral("Close"));
  auto* bottomLayout = new QHBoxLayout(bottomBar);
  bottomLayout->setContentsMargins(0, 0, 0, 0);
  bottomLayout->addWidget(btn_ReCheck);
  bottomLayout->addWidget(btn_CopyClipboard);
  bottomLayout->addWidget(ActivityIndicator1);
  bottomLayout->addStretch(1);
  bottomLayout->addWidget(btn_Close);

  auto* columns = new QHBoxLayout;
  columns->addWidget(gbCloud);
  columns->addWidget(gbLocal, 1);
  auto* formLayout = new QVBoxLayout(this);
  formLayout->addLayout(columns, 1);
  formLayout->addWidget(bottomBar);

  connect(btn_ReCheck, &QPushButton::clicked, this, &TCheckApiStatusForm::btn_ReCheckClick);
  connect(btn_AutoDiscoverLocal, &QPushButton::clicked, this,
          &TCheckApiStatusForm::btn_AutoDiscoverLocalClick);
  connect(btn_SaveTestLocal, &QPushButton::clicked, this,
          &TCheckApiStatusForm::btn_SaveTestLocalClick);
  connect(btn_CopyClipboard, &QPushButton::clicked, this,
          &TCheckApiStatusForm::btn_CopyClipboardClick);
  connect(btn_Close, &QPushButton::clicked, this, &TCheckApiStatusForm::btn_CloseClick);
  // The toggle alone decides the masking: checked shows the key as typed and renames the button to
  // Hide.
  connect(btn_ShowLocalKey, &QToolButton::toggled, this, [this](bool AShown) {
    edt_LocalKey->setEchoMode(AShown ? QLineEdit::Normal : QLineEdit::Password);
    btn_ShowLocalKey->setText(AShown ? QStringLiteral("Hide") : QStringLiteral("Show"));
  });
}

void TCheckApiStatusForm::FormCreate() {
  // Resets every state a previous showing could have left and loads the stored local URL and key;
  // the cloud URL is read only when a report is built.
  FIsDiscovering = false;
  MemoCloud->clear();
  MemoLocal->clear();
  ActivityIndicator1->SetAnimate(false);
  lblLocalHint->clear();
  edt_LocalUrl->setText(FData.Api_Local_Url);
  edt_LocalKey->setText(FData.Api_Local_Key);
}

void TCheckApiStatusForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A window restored by the window system is shown again without being opened again.
  if (!event->spontaneous()) FormShow();
}

void TCheckApiStatusForm::FormShow() {
  RunCheck();
}

void TCheckApiStatusForm::done(int result) {
  // Returning without calling QDialog::done keeps the dialog open and exec() still waiting.
  if (!FormCloseQuery()) return;
  // Answers of checks still under way belong to this showing only.
  ++FCloudCheck;
  ++FLocalCheck;
  QDialog::done(result);
}

bool TCheckApiStatusForm::FormCloseQuery() {
  // Only tells the operator why the close was refused; nothing under way is cancelled.
  if (!FIsDiscovering) return true;
  ShowMessage(QStringLiteral(
      "Local API auto-discovery is currently running. Please wait for it to finish."));
  return false;
}

void TCheckApiStatusForm::SetControlsEnabled(bool AEnabled) {
  // Close and Copy Full Report are never disabled; the indicator spins exactly while the action
  // buttons are off.
  btn_ReCheck->setEnabled(AEnabled);
  btn_AutoDiscoverLocal->setEnabled(AEnabled);
  btn_SaveTestLocal->setEnabled(AEnabled);
  ActivityIndicator1->SetAnimate(!AEnabled);
}

void TCheckApiStatusForm::CheckAllCompleted() {
  // After RunLocalCheckOnly the cloud flag is already true, so the local answer alone re-enables
  // the buttons; during a discovery nothing does until DiscoveryCompleted clears the flag.
  if (FCloudCompleted && FLocalCompleted && !FIsDiscovering) SetControlsEnabled(true);
}

void TCheckApiStatusForm::SetHint(THint AKind, const QString& AText) {
  const QColor colour = AKind == THint::Success ? KGreen : AKind == THint::Failure ? KRed : KNavy;
  // A style sheet of the label's own, because the program's style sheet sets the text colour and
  // size of every widget and would win over a palette or a font.
  lblLocalHint->setStyleSheet(
      QStringLiteral("QLabel { color: %1; font-size: 8pt; }").arg(colour.name()));
  lblLocalHint->setText(AText);
  lblLocalHint->setToolTip(AText);
  emit LocalHintChanged(AText, colour);
}

void TCheckApiStatusForm::RunCheck() {
  // Both completion flags are reset, so the buttons come back only once ShowCloudResult and
  // ShowLocalResult have each run for this check.
  SetControlsEnabled(false);
  FCloudCompleted = false;
  FLocalCompleted = false;
  MemoCloud->setPlainText(QStringLiteral("Checking Cloud API..."));
  MemoLocal->setPlainText(QStringLiteral("Checking Local API..."));
  SetHint(THint::Working, QStringLiteral("Testing Local API connectivity..."));

  // The number is taken before the request is queued: if check 3 is under way and the dialog
  // closes, done raises FCloudCheck to 4, so the answer for 3 fails the comparison and is dropped.
  // The QPointer covers a dialog destroyed meanwhile.
  const quint64 check = ++FCloudCheck;
  QPointer<TCheckApiStatusForm> self(this);
  RequestOnWorker([] { return TApiHttp::Shared().GetSync(KHealthPath); },
                  [self, check](const THttpResult& AResult) {
                    if (self && self->FCloudCheck == check) self->ShowCloudResult(AResult);
                  });
  StartLocalRequest();
}

void TCheckApiStatusForm::RunLocalCheckOnly() {
  SetControlsEnabled(false);
  // The cloud side counts as done and its box keeps its last report, so only the local answer is
  // awaited.
  FCloudCompleted = true;
  FLocalCompleted = false;
  MemoLocal->setPlainText(QStringLiteral("Checking Local API..."));
  StartLocalRequest();
}

void TCheckApiStatusForm::StartLocalRequest() {
  // Each local request, whether from RunCheck, Save & Test or a finished discovery, bumps
  // FLocalCheck, so only the newest one is shown.
  const quint64 check = ++FLocalCheck;
  QPointer<TCheckApiStatusForm> self(this);
  RequestOnWorker([] { return TApiHttp::Local().GetSync(KHealthPath); },
                  [self, check](const THttpResult& AResult) {
                    if (self && self->FLocalCheck == check) self->ShowLocalResult(AResult);
                  });
}

void TCheckApiStatusForm::ShowCloudResult(const THttpResult& AResult) {
  FCloudCompleted = true;
  // Report lines are joined with "\n"; FullConnectivityReport later turns them into CR LF.
  MemoCloud->setPlainText(
      CloudStatusReport(AResult, FClock.Now(), FData.Api_Base_Url).join(QLatin1Char('\n')));
  CheckAllCompleted();
}

void TCheckApiStatusForm::ShowLocalResult(const THttpResult& AResult) {
  FLocalCompleted = true;
  MemoLocal->setPlainText(
      LocalStatusReport(AResult, FClock.Now(), FData.Api_Local_Url).join(QLatin1Char('\n')));
  if (AResult.Ok()) {
    // Host and port come from the stored URL in FData, not from the edit box, which may hold
    // unsaved text.
    const TLocalApiEndpointParts parts =
        TLocalApiAutoDiscovery::ParseEndpoint(FData.Api_Local_Url, KLocalApiDefaultPort);
    SetHint(THint::Success,
            QStringLiteral("Connected to %1:%2").arg(parts.Host, QString::number(parts.Port)));
  } else {
    SetHint(
        THint::Failure,
        QStringLiteral("Unreachable — click Auto-Discover or update URL/port and Save & Test."));
  }
  CheckAllCompleted();
}

void TCheckApiStatusForm::btn_ReCheckClick() {
  if (!FIsDiscovering) RunCheck();
}

void TCheckApiStatusForm::btn_SaveTestLocalClick() {
  if (FIsDiscovering) return;
  // The typed URL is normalised against the default port and written back, so the edit box shows
  // exactly what is stored and tested.
  const QString url = TLocalApiAutoDiscovery::NormalizeApiBaseUrl(edt_LocalUrl->text().trimmed(),
                                                                  KLocalApiDefaultPort);
  edt_LocalUrl->setText(url);
  UpdateLocalApiConfig(FData, url, edt_LocalKey->text().trimmed());
  SetHint(THint::Working,
          QStringLiteral("Saved to registry. Testing ") + url + QStringLiteral("..."));
  // RunLocalCheckOnly sets no hint, so the "Testing" hint stays until ShowLocalResult replaces it.
  RunLocalCheckOnly();
}

void TCheckApiStatusForm::btn_AutoDiscoverLocalClick() {
  if (FIsDiscovering) return;
  QString suppliedUrl = edt_LocalUrl->text().trimmed();
  // An empty edit box falls back to the stored URL; the port parsed from it appears in the hints
  // and messages.
  if (suppliedUrl.isEmpty()) suppliedUrl = FData.Api_Local_Url;
  const quint16 port =
      TLocalApiAutoDiscovery::ParseEndpoint(suppliedUrl, KLocalApiDefaultPort).Port;

  FIsDiscovering = true;
  SetControlsEnabled(false);
  SetHint(THint::Working,
          QStringLiteral("Checking 127.0.0.1 & physical LAN on port %1...").arg(port));
  MemoLocal->setPlainText(
      QStringLiteral("Auto-Discovering MarjolaLocalAPI (port %1)...").arg(port));

  TDiscoveryOptions options;
  options.Driver = FData.SQL_Driver;
  options.DiscoverySubnets = FData.DiscoverySubnets;

  // The worker and the scan's threads hold only this guard, never the dialog itself: the dialog
  // may be destroyed (with its owner) while they run, and is looked at only on the UI thread.
  const QPointer<TCheckApiStatusForm> self(this);
  TDiscoveryProgressProc progress = [self, port](int AScanned, int ATotal,
                                                 const QString& ACandidateIp) {
    QueueOnUi([self, port, AScanned, ATotal, ACandidateIp] {
      // A progress step that arrives after the search ended must not hide its result.
      if (!self || !self->isVisible() || !self->FIsDiscovering) return;
      self->SetHint(THint::Working, QStringLiteral("Scanning LAN port %1 (%2/%3): %4")
                                        .arg(QString::number(port), QString::number(AScanned),
                                             QString::number(ATotal), ACandidateIp));
    });
  };

  WorkerPool().start([self, suppliedUrl, options, progress, port] {
    // Every exception becomes a not-found result with a message, so whenever queuing succeeds
    // DiscoveryCompleted runs and clears FIsDiscovering.
    TLocalApiDiscoveryResult discRes;
    try {
      discRes = TLocalApiAutoDiscovery(options).DiscoverLocalApi(suppliedUrl, progress);
    } catch (const std::exception& error) {
      discRes.Found = false;
      discRes.Message = QString::fromUtf8(error.what());
    } catch (...) {
      discRes.Found = false;
      discRes.Message = QStringLiteral("Unknown error");
    }
    try {
      QueueOnUi([self, discRes, port] {
        if (self) self->DiscoveryCompleted(discRes, port);
      });
    } catch (...) {
      // Nothing may leave a worker task. Without memory for the job the dialog keeps waiting
      // and refuses to close, which the operator sees; there is nothing better to do here.
    }
  });
}

void TCheckApiStatusForm::DiscoveryCompleted(const TLocalApiDiscoveryResult& ADiscRes,
                                             quint16 APort) {
  // The flag is cleared first: on success RunLocalCheckOnly keeps the buttons off until the local
  // answer arrives, and CheckAllCompleted can then turn them on again.
  FIsDiscovering = false;
  if (ADiscRes.Found) {
    // The discovered URL is saved together with the key as currently typed in its edit box.
    edt_LocalUrl->setText(ADiscRes.DiscoveredUrl);
    UpdateLocalApiConfig(FData, ADiscRes.DiscoveredUrl, edt_LocalKey->text().trimmed());
    SetHint(THint::Success, QStringLiteral("Discovered & saved: ") + ADiscRes.DiscoveredUrl);
    RunLocalCheckOnly();
    return;
  }
  // On failure the buttons return at once, and the reason is appended below the text already in
  // the local box and also shown in a message box.
  SetControlsEnabled(true);
  SetHint(THint::Failure, QStringLiteral("Local API not found on port %1.").arg(APort));
  MemoLocal->appendPlainText(QString());
  MemoLocal->appendPlainText(QStringLiteral("Auto-Discovery failed: ") + ADiscRes.Message);
  ShowMessage(ADiscRes.Message);
}

void TCheckApiStatusForm::btn_CopyClipboardClick() {
  // The report is built from whatever the two boxes show now, placeholder text such as "Checking
  // Local API..." included.
  QGuiApplication::clipboard()->setText(
      FullConnectivityReport(MemoCloud->toPlainText(), MemoLocal->toPlainText(), FClock.Now()));
  ShowMessage(QStringLiteral("Dual API connectivity report copied to clipboard."));
}

void TCheckApiStatusForm::btn_CloseClick() {
  // Goes through done, so the discovery guard applies to this button too.
  done(KCloseResult);
}

void TCheckApiStatusForm::ShowMessage(const QString& AText) {
  // A modal box parented to the dialog and titled like it.
  QMessageBox box(QMessageBox::NoIcon, windowTitle(), AText, QMessageBox::Ok, this);
  TMessageBox::Run(box);
}
