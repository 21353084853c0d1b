#pragma once

#include <QPointer>
#include <QString>
#include <QtGlobal>
#include <functional>
#include <memory>
#include <optional>

#include "update/UpdateShell.h"

class QDialog;
class QLabel;
class QProgressBar;
class QWidget;
class TInstallerHttpClient;

// The values the main window creates the workflow with.
inline constexpr const char* KPosUpdateAppID = "Enterprise Printing Server";
inline constexpr const char* KPosUpdateDefaultInstallerName =
    "Marjola_Enterprise_Kitchen_Printing_Server_Installer.exe";
inline constexpr const char* KPosUpdateDisplayName = "Printing Server";

// Asks the operator whether to upgrade: the text to show and whether the update is mandatory in,
// true for "Upgrade" out. Modal; the owner may detach the workflow while it is open.
using TPosUpdatePrompt = std::function<bool(const QString& Message, bool Mandatory)>;
using TPosUpdateNotify = std::function<void()>;
// Shows a failure text with one OK button and returns once the operator closed it.
using TPosUpdateMessageProc = std::function<void(const QString& Message)>;
// The program's four-part version, or none when the build carries none.
using TPosUpdateVersionProc = std::function<std::optional<QString>()>;

// What the workflow uses beyond the main window's callbacks. Every member may stay empty.
struct TPosUpdateOptions {
  // The vendor's download page; empty: ReadUpdateDownloadPage on the program's settings file
  // (TSettingsStore::DefaultFilePath()), whose own default is KDefaultUpdateDownloadPage.
  QString DownloadPageUrl;
  // Empty: a message box with an OK button, centred on the screen.
  TPosUpdateMessageProc ShowMessage;
  // Empty: TDesktopUpdateShell.
  std::shared_ptr<IPosUpdateShell> Shell;
  // Empty: TPosUpdateWorkflow::ReadExecutableVersion.
  TPosUpdateVersionProc ReadVersion;
};

// The main window's handle on the self-update. Start begins the check once; Detach, called when
// the window goes away, ends the workflow silently: no callback runs afterwards and the window is
// not touched again. User-interface thread only.
class IPosUpdateWorkflow {
 public:
  virtual ~IPosUpdateWorkflow() = default;
  virtual void Start() = 0;
  virtual void Detach() = 0;
};

using IPosUpdateWorkflowPtr = std::shared_ptr<IPosUpdateWorkflow>;

// Turns the block-by-block progress of a download into at most one report per 100 ms: the first
// block and the block that completes a download of announced length are always reported. Each
// report is posted to the user-interface thread, where Notify receives (read count, content
// length). One observer per download; ReceiveData is called by the download's worker only.
class TPosUpdateDownloadObserver {
 public:
  using TNotifyProc = std::function<void(qint64 ReadCount, qint64 ContentLength)>;
  // Monotonic milliseconds; empty uses the system's steady clock.
  using TTickSource = std::function<quint64()>;

  explicit TPosUpdateDownloadObserver(TNotifyProc Notify, TTickSource Tick = {});

  // AContentLength is 0 or less when the server announced none. Never sets AAbort.
  void ReceiveData(const TInstallerHttpClient* Sender, qint64 AContentLength, qint64 AReadCount,
                   bool& AAbort);

 private:
  TNotifyProc FNotify;
  quint64 FLastTick = 0;
  TTickSource FTick;
};

// The self-update: asks the cloud API (through TApiHttp::Shared()) whether this version is
// current, offers an optional or mandatory update through the prompt, then opens the download page
// or downloads the installer over https into ProgramPaths::UpdatesFolder() with a progress window
// that cannot be closed, hands it to the desktop's opener and asks the owner to close the program
// (ClosePos). Every other end calls OnFinished. A mandatory update disables the owner window until
// the program closes (the menus of its tray icons stay usable); a refused one closes the program
// too. The program never runs a downloaded
// file itself.
//
// Reference-counted: create it with CreatePosUpdateWorkflow (it must be owned by a shared_ptr).
// Every pending network answer, the download task and each of its progress reports holds a
// reference, so the object outlives the owner's reference until they have run; after Detach they
// find the workflow inactive and do nothing.
//
// User-interface thread only, except that the download's worker posts to it. Callbacks run on the
// user-interface thread; OnFinished may run before Start returns.
class TPosUpdateWorkflow final : public IPosUpdateWorkflow,
                                 public std::enable_shared_from_this<TPosUpdateWorkflow> {
 public:
  TPosUpdateWorkflow(QWidget* Owner, TPosUpdatePrompt Prompt, TPosUpdateNotify ClosePos,
                     const QString& AppID, const QString& DefaultInstallerName,
                     const QString& DisplayName, TPosUpdateNotify OnFinished,
                     TPosUpdateOptions Options = {});
  ~TPosUpdateWorkflow() override;
  TPosUpdateWorkflow(const TPosUpdateWorkflow&) = delete;
  TPosUpdateWorkflow& operator=(const TPosUpdateWorkflow&) = delete;

  void Start() override;
  void Detach() override;

  // The owner is set (and still exists) and the workflow has not ended.
  bool IsActive() const;

  // The steps of the workflow, public so that the owner and tests can reach each state.
  void FetchDownloadUrl(const QString& Description);
  void OfferUpdate(const QString& Message, const QString& Url);
  void LockOwner();
  void Finish();
  void RequestClose();
  void ShowFailure(const QString& Message);
  // Returns as soon as the download task has started; the owner should already be locked.
  void DownloadAndInstall(const QString& DownloadUrl);

  QString DownloadPageUrl() const { return FDownloadPageUrl; }

  // Trimmed, cut before the first "?".
  static QString StripQuery(const QString& Url);
  // The address, without its query, ends with ".exe" or ".deb" in any case.
  static bool IsInstallerUrl(const QString& Url);
  // The last path part of the address without its query when it names an installer (".exe" or
  // ".deb", any case; no percent-decoding), else DefaultName. Never holds a "/" or "\".
  static QString InstallerFileName(const QString& Url, const QString& DefaultName);
  // "1023 bytes", "1,5 MB": powers of 1024, one decimal with the user's decimal separator.
  static QString FormatByteSize(qint64 Count);
  // "major.minor.patch.build" from the build's version; none when the build lacks a part or a
  // part does not fit 16 bits.
  static std::optional<QString> ReadExecutableVersion();

 private:
  IPosUpdateWorkflowPtr KeepAlive();
  void OnVersionChecked(const QString& Code, const QString& Description);
  void ShowProgress(const QString& InstallerPath);
  void UpdateProgress(qint64 Read, qint64 Total);
  void DownloadFinished(const QString& InstallerPath, const QString& ErrorMessage);
  void DestroyProgress();

  QPointer<QWidget> FOwner;
  TPosUpdatePrompt FPrompt;
  TPosUpdateNotify FClosePos;
  TPosUpdateNotify FOnFinished;
  QString FAppID;
  QString FDefaultInstallerName;
  QString FDisplayName;
  bool FStarted = false;
  bool FFinished = false;
  bool FMandatory = false;
  bool FOwnerLocked = false;
  bool FOwnerWasEnabled = false;
  QPointer<QDialog> FProgress;
  QPointer<QProgressBar> FProgressBar;
  QPointer<QLabel> FDetail;

  QString FDownloadPageUrl;
  TPosUpdateMessageProc FShowMessage;
  std::shared_ptr<IPosUpdateShell> FShell;
  TPosUpdateVersionProc FReadVersion;
};

IPosUpdateWorkflowPtr CreatePosUpdateWorkflow(QWidget* Owner, TPosUpdatePrompt Prompt,
                                              TPosUpdateNotify ClosePos, const QString& AppID,
                                              const QString& DefaultInstallerName,
                                              const QString& DisplayName,
                                              TPosUpdateNotify OnFinished,
                                              TPosUpdateOptions Options = {});
