/*
 * Runs the self-update check: it reads the program's version, asks the cloud whether it is
 * current, asks for the download address, and then either downloads an https installer or opens a
 * page in the desktop. Each asynchronous reply holds a KeepAlive reference and does nothing once
 * IsActive is false, so Detach or a finished state makes later callbacks harmless. The flow ends
 * in one of three ways. Finish unlocks the owner and reports Finished. RequestClose asks the view
 * to close the program. ShowFailure shows a message and then takes one of those two ends,
 * depending on whether the update is mandatory.
 */
#include "update/PosUpdateUnit.h"

#include <QStringList>
#include <QUrl>
#include <algorithm>
#include <exception>

#include "api/MarjolaApiHelpers.h"
#include "data/SettingsStore.h"
#include "update/UpdateSettings.h"

namespace {

const QString KCheckVersionPath = QStringLiteral("Licencing/CheckApplicationVersion");
const QString KDownloadUrlPath = QStringLiteral("Licencing/GetApplicationDownloadURL");
const QString KCheckFailedPrefix = QStringLiteral("Could not check application version.\r\n");

QString FailureText(const std::exception& failure) {
  const QString text = QString::fromUtf8(failure.what()).trimmed();
  return text.isEmpty() ? QStringLiteral("Unknown error") : text;
}

bool HasScheme(const QString& url, std::initializer_list<const char*> schemes) {
  const QUrl parsed(url.trimmed(), QUrl::StrictMode);
  if (!parsed.isValid() || parsed.host().isEmpty()) return false;
  const QString scheme = parsed.scheme().toLower();
  for (const char* allowed : schemes)
    if (scheme == QLatin1String(allowed)) return true;
  return false;
}

// The cloud's answer names what the desktop opens after the operator said "Upgrade". Anything but
// a web address (a local file, a custom scheme with its own handler) could make the desktop run
// something, so such an answer counts as no answer.
bool IsWebAddress(const QString& url) {
  return HasScheme(url, {"http", "https"});
}

bool IsHttpsAddress(const QString& url) {
  return HasScheme(url, {"https"});
}

// Windows installers keep their name beside the Debian packages of this platform.
bool NamesInstaller(const QString& text) {
  // This checks only the suffix, ignoring case, on text whose query was already removed.
  return text.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive) ||
         text.endsWith(QLatin1String(".deb"), Qt::CaseInsensitive);
}

// A version part as the version resource holds it: a 16-bit number.
std::optional<int> VersionPart(const char* text) {
  bool ok = false;
  // A definition left empty, or a value such as 65536, gives no part, and then no version is read
  // at all.
  const int value = QString::fromLatin1(text).trimmed().toInt(&ok, 10);
  if (!ok || value < 0 || value > 0xFFFF) return std::nullopt;
  return value;
}

}  // namespace

// Stringizing happens in two steps so that the macro's value, not its name, becomes the text.
#define MARJOLA_UPDATE_TEXT_OF(x) #x
#define MARJOLA_UPDATE_TEXT(x) MARJOLA_UPDATE_TEXT_OF(x)

std::optional<QString> TPosUpdateWorkflow::ReadExecutableVersion() {
#if defined(MARJOLA_VERSION_MAJOR) && defined(MARJOLA_VERSION_MINOR) && \
    defined(MARJOLA_VERSION_PATCH) && defined(MARJOLA_VERSION_BUILD)
  // A project version with fewer parts leaves the missing definitions empty.
  const char* texts[] = {
      MARJOLA_UPDATE_TEXT(MARJOLA_VERSION_MAJOR), MARJOLA_UPDATE_TEXT(MARJOLA_VERSION_MINOR),
      MARJOLA_UPDATE_TEXT(MARJOLA_VERSION_PATCH), MARJOLA_UPDATE_TEXT(MARJOLA_VERSION_BUILD)};
  QStringList parts;
  for (const char* text : texts) {
    const std::optional<int> part = VersionPart(text);
    if (!part) return std::nullopt;
    parts << QString::number(*part);
  }
  return parts.join(QLatin1Char('.'));
#else
  return std::nullopt;
#endif
}

TPosUpdateWorkflow::TPosUpdateWorkflow(IPosUpdateView& View, const QString& AppID,
                                       const QString& DefaultInstallerName,
                                       const QString& DisplayName, TPosUpdateOptions Options)
    : FView(&View),
      FAppID(AppID),
      FDefaultInstallerName(DefaultInstallerName),
      FDisplayName(DisplayName),
      FDownloadPageUrl(Options.DownloadPageUrl.trimmed()),
      FShell(std::move(Options.Shell)),
      FReadVersion(std::move(Options.ReadVersion)) {
  // An empty page option falls back to the address in the program's settings file.
  if (FDownloadPageUrl.isEmpty()) {
    // The program's own settings file, as everything else of the program reads it.
    TSettingsStore settings(TSettingsStore::DefaultFilePath());
    FDownloadPageUrl = ReadUpdateDownloadPage(settings);
  }
  if (!FShell) FShell = std::make_shared<TDesktopUpdateShell>();
  if (!FReadVersion) FReadVersion = &TPosUpdateWorkflow::ReadExecutableVersion;
}

TPosUpdateWorkflow::~TPosUpdateWorkflow() = default;

IPosUpdateWorkflowPtr CreatePosUpdateWorkflow(IPosUpdateView& View, const QString& AppID,
                                              const QString& DefaultInstallerName,
                                              const QString& DisplayName,
                                              TPosUpdateOptions Options) {
  return std::make_shared<TPosUpdateWorkflow>(View, AppID, DefaultInstallerName, DisplayName,
                                              std::move(Options));
}

// The object must already be owned by a shared_ptr, as CreatePosUpdateWorkflow ensures.
IPosUpdateWorkflowPtr TPosUpdateWorkflow::KeepAlive() {
  return shared_from_this();
}

bool TPosUpdateWorkflow::IsActive() const {
  return FView != nullptr && !FFinished;
}

void TPosUpdateWorkflow::Start() {
  // The workflow runs only once. A second Start, or a Start after Detach, does nothing.
  if (FStarted || !IsActive()) return;
  FStarted = true;
  // The owner may drop its reference from inside a callback; stay alive until this returns.
  const auto self = weak_from_this().lock();

  const std::optional<QString> version = FReadVersion();
  // Without a version there is nothing to compare, so the check ends quietly without asking the
  // cloud.
  if (!version || version->isEmpty()) {
    Finish();
    return;
  }
  try {
    TMarjolaApi::GetCodeDescriptionAsync(
        KCheckVersionPath,
        {{QStringLiteral("App_ID"), FAppID}, {QStringLiteral("Local_Version"), *version}},
        QStringLiteral("Could not check application version"),
        [this, keep = KeepAlive()](const QString& Code, const QString& Description,
                                   const THttpResult&) {
          if (IsActive()) OnVersionChecked(Code, Description);
        });
  } catch (const std::exception& failure) {
    // This catches only a failure to send the request; a failed reply arrives through the
    // callback.
    ShowFailure(KCheckFailedPrefix + FailureText(failure));
  }
}

void TPosUpdateWorkflow::OnVersionChecked(const QString& Code, const QString& Description) {
  if (Code == QLatin1String("OK")) {
    Finish();
  } else if (Code == QLatin1String("Optional")) {
    FMandatory = false;
    FetchDownloadUrl(Description);
  } else if (Code == QLatin1String("Need to Upgrade")) {
    FMandatory = true;
    // A mandatory update locks the owner before the address is fetched, so the program stays
    // locked while the prompt is prepared.
    LockOwner();
    FetchDownloadUrl(Description);
  } else {
    // Any other code is shown as a failure, which still closes the program when the update is
    // mandatory.
    ShowFailure(KCheckFailedPrefix + QStringLiteral("Response: ") + Code + QStringLiteral("\r\n") +
                Description);
  }
}

void TPosUpdateWorkflow::Detach() {
  // The download is stopped and the progress is hidden before the view is dropped, so HideProgress
  // can still reach the view. FFinished then turns every later Finish into a no-op, so no Finished
  // is reported.
  FDownloadStop.request_stop();
  HideProgress();
  FView = nullptr;
  FFinished = true;
}

void TPosUpdateWorkflow::FetchDownloadUrl(const QString& Description) {
  if (!IsActive()) return;
  try {
    TMarjolaApi::GetJsonStringFieldAsync(
        KDownloadUrlPath, {{QStringLiteral("App_ID"), FAppID}}, QStringLiteral("URL"),
        FDownloadPageUrl,
        [this, keep = KeepAlive(), Description](const QString& Value, const THttpResult&) {
          if (!IsActive()) return;
          QString url = Value.trimmed();
          // A missing address, or one that is not http or https, falls back to the configured
          // download page.
          if (url.isEmpty() || !IsWebAddress(url)) url = FDownloadPageUrl;
          OfferUpdate(Description, url);
        });
  } catch (const std::exception&) {
    // If the request cannot be started, the update is still offered, with the configured page as
    // its address.
    OfferUpdate(Description, FDownloadPageUrl);
  }
}

void TPosUpdateWorkflow::OfferUpdate(const QString& Message, const QString& Url) {
  if (!IsActive()) return;
  const auto self = weak_from_this().lock();
  QString failure;
  try {
    // The owner may detach while the question is open.
    const bool accepted = FView->PromptUpdate(Message, FMandatory);
    // If the owner detached while the question was open, the answer is ignored.
    if (!IsActive()) return;
    if (!accepted) {
      // Declining a mandatory update closes the program; declining an optional one just ends the
      // check.
      if (FMandatory)
        RequestClose();
      else
        Finish();
      return;
    }
    LockOwner();
    // An installer is only downloaded over https. An installer at any other address is not
    // handed to the browser either, which would fetch it unchecked: the vendor's download page
    // opens instead. Other pages open as they are.
    if (IsInstallerUrl(Url) && IsHttpsAddress(Url)) {
      DownloadAndInstall(Url);
      return;
    }
    // A result above 32 counts as success, as it does in DownloadFinished.
    const int result = FShell->OpenUrl(IsInstallerUrl(Url) ? FDownloadPageUrl : Url);
    if (result > 32)
      RequestClose();
    else
      ShowFailure(
          QStringLiteral("Could not open the update download page. Error code: %1").arg(result));
    return;
  } catch (const std::exception& error) {
    failure = FailureText(error);
  } catch (...) {
    failure = QStringLiteral("Unknown error");
  }
  ShowFailure(QStringLiteral("Could not start the ") + FDisplayName + QStringLiteral(" update.") +
              QStringLiteral("\r\n") + failure);
}

void TPosUpdateWorkflow::LockOwner() {
  // The owner is locked at most once, so Finish only needs one UnlockOwner.
  if (FOwnerLocked || !IsActive()) return;
  FOwnerLocked = true;
  FView->LockOwner();
}

void TPosUpdateWorkflow::HideProgress() {
  if (!FProgressShown) return;
  FProgressShown = false;
  if (FView) FView->HideProgress();
}

void TPosUpdateWorkflow::Finish() {
  // Ends once: a second end would report Finished twice or undo a close.
  if (FFinished) return;
  HideProgress();
  // The owner is unlocked only if this workflow locked it.
  if (FView && FOwnerLocked) FView->UnlockOwner();
  FOwnerLocked = false;
  FFinished = true;
  if (FView) FView->Finished();
}

void TPosUpdateWorkflow::RequestClose() {
  if (!IsActive()) return;
  HideProgress();
  // Closing sets FFinished but reports no Finished, and the owner stays locked while the program
  // closes.
  FFinished = true;
  FView->ClosePos();
}

void TPosUpdateWorkflow::ShowFailure(const QString& Message) {
  if (!IsActive()) return;
  // The self reference keeps the workflow alive if the owner drops it while the message is shown.
  const auto self = weak_from_this().lock();
  HideProgress();
  FView->ShowFailure(Message);
  // The view may have detached during the message.
  if (!IsActive()) return;
  if (FMandatory)
    RequestClose();
  else
    Finish();
}

QString TPosUpdateWorkflow::StripQuery(const QString& Url) {
  const QString trimmed = Url.trimmed();
  const qsizetype query = trimmed.indexOf(QLatin1Char('?'));
  return query < 0 ? trimmed : trimmed.left(query);
}

bool TPosUpdateWorkflow::IsInstallerUrl(const QString& Url) {
  return NamesInstaller(StripQuery(Url));
}

QString TPosUpdateWorkflow::InstallerFileName(const QString& Url, const QString& DefaultName) {
  const QString path = StripQuery(Url);
  const qsizetype slash =
      std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
  const QString name = slash < 0 ? QString() : path.mid(slash + 1);
  if (!NamesInstaller(name)) return DefaultName;
  return name;
}
