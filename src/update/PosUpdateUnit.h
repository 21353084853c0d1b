#pragma once

#include <QString>
#include <QtGlobal>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "update/UpdateShell.h"

class TInstallerHttpClient;

// The values the main window creates the workflow with.
inline constexpr const char* KPosUpdateAppID = "Enterprise Printing Server";
inline constexpr const char* KPosUpdateDefaultInstallerName =
    "Marjola_Enterprise_Kitchen_Printing_Server_Installer.exe";
inline constexpr const char* KPosUpdateDisplayName = "Printing Server";

// The program's four-part version, or none when the build carries none.
using TPosUpdateVersionProc = std::function<std::optional<QString>()>;

// The operator's side of the self-update: the window that started it shows what the workflow
// decides. The workflow holds no widget; the desktop program implements this in its window layer
// (TPosUpdateWindow), tests record the calls. User-interface thread only; calls that wait for the
// operator run a nested loop, and the owner may detach the workflow meanwhile.
class IPosUpdateView {
 public:
  virtual ~IPosUpdateView() = default;
  // Asks whether to upgrade; true for "Upgrade". May raise; the workflow reports it as a failure.
  virtual bool PromptUpdate(const QString& Message, bool Mandatory) = 0;
  // Shows a failure with one OK button and returns once the operator closed it.
  virtual void ShowFailure(const QString& Message) = 0;
  // The owner takes no commands while an update is under way; Unlock gives it back as it was.
  virtual void LockOwner() = 0;
  virtual void UnlockOwner() = 0;
  // A progress window that the operator cannot close: a heading, a detail line and a percentage.
  virtual void ShowProgress(const QString& Heading, const QString& Detail) = 0;
  virtual void UpdateProgress(int Percent, const QString& Detail) = 0;
  virtual void HideProgress() = 0;
  // The program must close so that the installer (or the operator's refusal) takes over.
  virtual void ClosePos() = 0;
  // The workflow ended without closing the program.
  virtual void Finished() = 0;
};

// What the workflow uses beyond its view. Every member may stay empty.
struct TPosUpdateOptions {
  // The vendor's download page; empty: ReadUpdateDownloadPage on the program's settings file
  // (TSettingsStore::DefaultFilePath()), whose own default is KDefaultUpdateDownloadPage.
  QString DownloadPageUrl;
  // Empty: TDesktopUpdateShell.
  std::shared_ptr<IPosUpdateShell> Shell;
  // Empty: TPosUpdateWorkflow::ReadExecutableVersion.
  TPosUpdateVersionProc ReadVersion;
};

// The main window's handle on the self-update. Start begins the check once; Detach, called when
// the window goes away, ends the workflow silently: the view is not called again.
// User-interface thread only.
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
// current, offers an optional or mandatory update through the view, then opens the download page
// or downloads the installer over https into ProgramPaths::UpdatesFolder() while the view shows
// its progress, hands it to the desktop's opener and asks the view to close the program
// (ClosePos). Every other end calls Finished. A mandatory update locks the owner until the
// program closes; a refused one closes the program too. The program never runs a downloaded file
// itself.
//
// Reference-counted: create it with CreatePosUpdateWorkflow (it must be owned by a shared_ptr).
// Every pending network answer, the download task and each of its progress reports holds a
// reference, so the object outlives the owner's reference until they have run; after Detach they
// find the workflow inactive and do nothing, and the view is never called again.
//
// User-interface thread only, except that the download's worker posts to it. The view is called
// on the user-interface thread; Finished may come before Start returns.
class TPosUpdateWorkflow final : public IPosUpdateWorkflow,
                                 public std::enable_shared_from_this<TPosUpdateWorkflow> {
 public:
  // The view must stay until Detach.
  TPosUpdateWorkflow(IPosUpdateView& View, const QString& AppID,
                     const QString& DefaultInstallerName, const QString& DisplayName,
                     TPosUpdateOptions Options = {});
  ~TPosUpdateWorkflow() override;
  TPosUpdateWorkflow(const TPosUpdateWorkflow&) = delete;
  TPosUpdateWorkflow& operator=(const TPosUpdateWorkflow&) = delete;

  void Start() override;
  void Detach() override;

  // Not detached, and the workflow has not ended.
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
  void UpdateProgress(qint64 Read, qint64 Total);
  void DownloadFinished(const QString& InstallerPath, const QString& ErrorMessage);
  void HideProgress();

  IPosUpdateView* FView;
  QString FAppID;
  QString FDefaultInstallerName;
  QString FDisplayName;
  bool FStarted = false;
  bool FFinished = false;
  bool FMandatory = false;
  bool FOwnerLocked = false;
  bool FProgressShown = false;

  QString FDownloadPageUrl;
  // Ends a download under way when the owner goes (the program exits).
  std::stop_source FDownloadStop;
  std::shared_ptr<IPosUpdateShell> FShell;
  TPosUpdateVersionProc FReadVersion;
};

IPosUpdateWorkflowPtr CreatePosUpdateWorkflow(IPosUpdateView& View, const QString& AppID,
                                              const QString& DefaultInstallerName,
                                              const QString& DisplayName,
                                              TPosUpdateOptions Options = {});
