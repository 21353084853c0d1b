// The self-update against a fake cloud API and installer host on 127.0.0.1: the cloud API and
// the installers over https with a certificate made here and trusted through the settings, as the
// program configures itself, and a plain http port beside it. The operator's answers, the failure
// messages and the desktop's opener are recorded instead of shown or launched; installers land in
// a temporary Updates folder. The window's side is a recording view: the workflow holds no widget.

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <stdexcept>

#include "UpdateTestServer.h"
#include "data/DataUnit1.h"
#include "data/Registry.h"
#include "data/SettingsStore.h"
#include "service/ApiConfiguration.h"
#include "support/TestCertificate.h"
#include "update/InstallerHttpClient.h"
#include "update/PosUpdateUnit.h"
#include "update/UpdateSettings.h"

namespace {

// These are the paths the test server logs for the version check and the download-address request.
// LogOf matches them as prefixes, because the logged targets carry their queries.
const QString KCheckPath = QStringLiteral("/api/v1/Licencing/CheckApplicationVersion");
const QString KUrlPath = QStringLiteral("/api/v1/Licencing/GetApplicationDownloadURL");
const QString KDescription = QStringLiteral("Version 4.1 is out.");
// Every download failure message begins with this text; the rows of failedDownloads add the reason
// after it.
const QString KDownloadFailed =
    QStringLiteral("Could not download the Printing Server update.\r\n\r\n");

// Records every address and file the workflow would open, and returns a result the test chooses.
// The default of 33 leads to no failure message, while rows that set 31, 0 or 2 each expect one.
class TRecordingShell final : public IPosUpdateShell {
 public:
  QStringList Urls;
  QStringList Files;
  int UrlResult = 33;
  int FileResult = 33;

  int OpenUrl(const QString& Url) override {
    Urls << Url;
    return UrlResult;
  }
  int OpenFile(const QString& Path) override {
    Files << Path;
    return FileResult;
  }
};

// What the window would have shown: questions, failures, the lock, the progress window.
class TRecordingView final : public IPosUpdateView {
 public:
  // Each question is stored as its text plus "|mandatory" or "|", so a single string comparison
  // checks both the text and the kind.
  QStringList Prompts;
  bool Answer = false;
  bool PromptThrows = false;
  // These hooks let a test act, for instance by detaching, while a question or failure message is
  // still open and before it returns to the workflow.
  std::function<void()> DuringPrompt;
  std::function<void()> DuringMessage;
  QStringList Messages;
  bool Locked = false;
  int Unlocks = 0;
  bool ProgressShown = false;
  QString Heading;
  QString Detail;
  int Percent = 0;
  int Closed = 0;
  int Finishes = 0;

  bool PromptUpdate(const QString& Message, bool Mandatory) override {
    Prompts << Message + (Mandatory ? QStringLiteral("|mandatory") : QStringLiteral("|"));
    if (DuringPrompt) DuringPrompt();
    // The prompt is recorded before the throw, so the workflow must catch the exception itself;
    // failuresBeforeTheDownload expects the exception's text in the failure message.
    if (PromptThrows) throw std::runtime_error("The question could not be shown");
    return Answer;
  }
  void ShowFailure(const QString& Message) override {
    Messages << Message;
    if (DuringMessage) DuringMessage();
  }
  void LockOwner() override { Locked = true; }
  void UnlockOwner() override {
    Locked = false;
    ++Unlocks;
  }
  void ShowProgress(const QString& AHeading, const QString& ADetail) override {
    ProgressShown = true;
    Heading = AHeading;
    Detail = ADetail;
    // Every new progress window starts at 0 %, so a stale percent from an earlier window can never
    // pass a check.
    Percent = 0;
  }
  void UpdateProgress(int APercent, const QString& ADetail) override {
    Percent = APercent;
    Detail = ADetail;
  }
  void HideProgress() override { ProgressShown = false; }
  void ClosePos() override { ++Closed; }
  void Finished() override { ++Finishes; }
};

QString Json(const QJsonObject& object) {
  return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// An unreadable file gives an empty array, which never equals a non-empty pattern, so a missing
// installer fails the comparison.
QByteArray ReadFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return QByteArray();
  return file.readAll();
}

}  // namespace

// The folder, certificate, test server and settings live for the whole test case, while init makes
// a new view and shell for every test. The tests run the workflow asynchronously and wait with
// QTRY macros for its view calls.
class TestPosUpdateWorkflow : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir FDir;
  TUpdateTestServer FServer;
  QString FCertFile;
  QString FDownloadPage;
  std::unique_ptr<TSettingsStore> FSettings;
  std::unique_ptr<TDataModule1> FData;

  std::unique_ptr<TRecordingView> FView;
  std::shared_ptr<TRecordingShell> FShell;
  // This is the test's only strong reference. Any other owner left after it is dropped is a
  // callback the workflow still has pending.
  IPosUpdateWorkflowPtr FWorkflow;

  // The trailing slash lets an installer name be appended directly. The same path is put in
  // MARJOLA_UPDATES_DIR by init.
  QString UpdatesDir() const { return FDir.filePath(QStringLiteral("Updates")) + '/'; }

  // Keeps the new workflow in FWorkflow so that cleanup can detach and settle it. An empty
  // readVersion leaves the version reading to the workflow; versionCheck expects the build's own
  // four version numbers in the request.
  IPosUpdateWorkflowPtr Create(TPosUpdateVersionProc readVersion = {}) {
    TPosUpdateOptions options;
    options.DownloadPageUrl = FDownloadPage;
    options.Shell = FShell;
    options.ReadVersion = std::move(readVersion);
    FWorkflow = CreatePosUpdateWorkflow(*FView, QString::fromLatin1(KPosUpdateAppID),
                                        QString::fromLatin1(KPosUpdateDefaultInstallerName),
                                        QString::fromLatin1(KPosUpdateDisplayName), options);
    return FWorkflow;
  }

  // The cloud answers Code with the test's description and then the download address Url.
  void Offer(const QString& code, const QString& url) {
    // Sets two answers on the server: the body of the version check and the body of the
    // download-address request.
    QVERIFY(FServer.Set(
        {{QStringLiteral("check"),
          Json({{QStringLiteral("Code"), code}, {QStringLiteral("Description"), KDescription}})},
         {QStringLiteral("url"), Json({{QStringLiteral("URL"), url}})}}));
  }

  // Drops the test's reference and waits until every pending callback has let go of the
  // workflow, so that nothing of it is left to act later.
  void DropAndSettle() {
    // The weak pointer expires only when the last owner, test or pending callback, lets go. The 30
    // s limit leaves room for slow downloads to be stopped.
    std::weak_ptr<IPosUpdateWorkflow> weak = FWorkflow;
    FWorkflow.reset();
    QTRY_VERIFY_WITH_TIMEOUT(weak.expired(), 30000);
  }

  // The server answers this path with 404, as the "404" rows of failedDownloads expect.
  QString MissingUrl() const {
    return FServer.Url(QStringLiteral("missing/Setup.exe?size=10"), true);
  }

 private slots:
  void initTestCase() {
    QVERIFY(FDir.isValid());
    // The certificate is made in the test case's temporary folder. The server serves HTTPS with
    // it, and the settings name it as the CA bundle.
    const TTestCertificate certificate = MakeTestCertificate(FDir.path());
    QVERIFY2(certificate.Error.isEmpty(), qPrintable(certificate.Error));
    FCertFile = certificate.CertFile;
    QVERIFY2(FServer.Start(FCertFile, certificate.KeyFile), qPrintable(FServer.Error()));

    // The program's own configuration path: the cloud API's address, the certificate authority
    // and the download page come from the settings file.
    FSettings = std::make_unique<TSettingsStore>(FDir.filePath(QStringLiteral("settings.ini")));
    const QString page = FServer.Url(QStringLiteral("Downloads.aspx"), true);
    TRegistry registry(*FSettings);
    QVERIFY(registry.OpenKey(QString::fromLatin1(KApiKey), true));
    registry.WriteString(QStringLiteral("Api_Base_Url"),
                         FServer.Url(QStringLiteral("api/v1/"), true));
    QVERIFY(registry.OpenKey(QString::fromLatin1(KTlsKey), true));
    registry.WriteString(QString::fromLatin1(KCaBundleFileValue), FCertFile);
    QVERIFY(registry.OpenKey(QString::fromLatin1(KUpdateKey), true));
    // The leading blank is intended: the comparison after ReadUpdateDownloadPage shows that the
    // stored page is trimmed.
    registry.WriteString(QString::fromLatin1(KUpdateDownloadPageValue), QStringLiteral(" ") + page);
    registry.CloseKey();
    // The data module is built from the same settings file. init hands it to SetupApiConfiguration
    // before every test.
    FData = std::make_unique<TDataModule1>(*FSettings);
    FData->DataModuleCreate();
    FDownloadPage = ReadUpdateDownloadPage(*FSettings);
    QCOMPARE(FDownloadPage, page);
  }

  void init() {
    // Set again before every test, because failedDownloads points the variable at a path that
    // cannot be created.
    qputenv("MARJOLA_UPDATES_DIR", UpdatesDir().toLocal8Bit());
    // Reapplies the API configuration from the settings. This undoes tests that reconfigure
    // TApiHttp::Shared to a closed port or to plain http.
    SetupApiConfiguration(*FData);
    // Clears the server's request log, so Log and LogOf see only this test's requests.
    QVERIFY(FServer.Reset());
    FView = std::make_unique<TRecordingView>();
    FShell = std::make_shared<TRecordingShell>();
  }

  // Detach first, so the workflow stops acting on the view. Then release any request the server
  // holds, so the pending call can end and the workflow can be freed. The view is destroyed only
  // after nothing of the workflow is left.
  void cleanup() {
    if (FWorkflow) {
      FWorkflow->Detach();
      QVERIFY(FServer.Release());
      DropAndSettle();
    }
    FView.reset();
  }

  // Only the exact code "OK" counts as up to date. "ok" in another case, a 500 page and a non-JSON
  // body each give one message that carries the code and the description, or the error text.
  void versionCheck_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    const QString failed = QStringLiteral("Could not check application version.\r\nResponse: ");
    const QString ok = QStringLiteral(R"({"Code": "OK", "Description": "Up to date"})");
    QTest::newRow("up to date") << ok << 200 << QString();
    QTest::newRow("code differing in case")
        << QStringLiteral(R"({"Code": "ok", "Description": "Up to date"})") << 200
        << failed + QStringLiteral("ok\r\nUp to date");
    QTest::newRow("server error page")
        << QStringLiteral("<html>Down</html>") << 500
        << failed + QStringLiteral("Error\r\nServer Internal Error (500). Please contact support.");
    QTest::newRow("not JSON") << QStringLiteral("Upgrade soon") << 200
                              << failed + QStringLiteral("Error\r\nInvalid JSON response");
  }

  void versionCheck() {
    QFETCH(QString, body);
    QFETCH(int, status);
    QFETCH(QString, message);
    QVERIFY(FServer.Set({{QStringLiteral("check"), body},
                         {QStringLiteral("check_status"), QString::number(status)}}));

    Create();
    FWorkflow->Start();
    // The second Start must not run a second check: the log later holds exactly one request, and
    // Finished is called once.
    FWorkflow->Start();
    QTRY_COMPARE(FView->Finishes, 1);
    QCOMPARE(FView->Messages, message.isEmpty() ? QStringList() : QStringList{message});
    // A check that offers nothing never locks the owner, nor unlocks it.
    QVERIFY(!FView->Locked);
    QCOMPARE(FView->Unlocks, 0);
    QVERIFY(FView->Prompts.isEmpty());
    QCOMPARE(FView->Closed, 0);

    // After settling, the log shows the single check. It carries the app ID with "+" for its
    // spaces and the version built from the four build numbers.
    DropAndSettle();
    const QString version = QStringLiteral("%1.%2.%3.%4")
                                .arg(MARJOLA_VERSION_MAJOR)
                                .arg(MARJOLA_VERSION_MINOR)
                                .arg(MARJOLA_VERSION_PATCH)
                                .arg(MARJOLA_VERSION_BUILD);
    QCOMPARE(FServer.Log(), QStringList{KCheckPath +
                                        QStringLiteral("?App_ID=Enterprise+Printing+Server"
                                                       "&Local_Version=") +
                                        version});
    // Still exactly one Finished after everything has settled, so no late callback finishes the
    // workflow again.
    QCOMPARE(FView->Finishes, 1);
  }

  void offlineCheckLetsTheProgramGoOn() {
    // Listening and closing again picks a local port that is now free, so the check's connection
    // is refused rather than left to time out.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const quint16 closedPort = probe.serverPort();
    probe.close();
    TApiHttp::Shared().Configure(QStringLiteral("http://127.0.0.1:%1/api/v1/").arg(closedPort),
                                 QString(), 5000, 5000);

    Create()->Start();
    QTRY_COMPARE(FView->Finishes, 1);
    QCOMPARE(FView->Messages.size(), 1);
    QVERIFY2(FView->Messages[0].startsWith(QStringLiteral(
                 "Could not check application version.\r\nResponse: Error\r\nECurlError: ")),
             qPrintable(FView->Messages[0]));
    QVERIFY(!FView->Locked);
  }

  void buildWithoutVersionSkipsTheCheck() {
    // A build without a version finishes at once: plain QCOMPARE, no waiting. No request reaches
    // the server, and no message is shown.
    Create([] { return std::optional<QString>(); })->Start();
    QCOMPARE(FView->Finishes, 1);
    DropAndSettle();
    QVERIFY(FServer.Log().isEmpty());
    QVERIFY(FView->Messages.isEmpty());
  }

  // The default answer is false. Declining an optional offer keeps the owner unlocked and the
  // program open, opens nothing and never asks for the installer.
  void optionalUpdateDeclined() {
    Offer(QStringLiteral("Optional"), FServer.Url(QStringLiteral("files/Setup.exe"), true));
    Create()->Start();
    QTRY_COMPARE(FView->Finishes, 1);
    QCOMPARE(FView->Prompts, QStringList{KDescription + QStringLiteral("|")});
    QVERIFY(!FView->Locked);
    QCOMPARE(FView->Closed, 0);
    DropAndSettle();
    QVERIFY(FShell->Urls.isEmpty() && FShell->Files.isEmpty());
    QVERIFY(FServer.LogOf(QStringLiteral("/files/")).isEmpty());
  }

  void mandatoryUpdateLocksOwnerFirstAndExitCloses() {
    Offer(QStringLiteral("Need to Upgrade"), FServer.Url(QStringLiteral("files/Setup.exe"), true));
    // The server holds the download-address request. While it is held, the owner must already be
    // locked and no question asked, so the lock comes before the prompt.
    QVERIFY(FServer.Set({{QStringLiteral("hold_url"), QStringLiteral("1")}}));
    Create()->Start();
    QTRY_VERIFY(!FServer.LogOf(KUrlPath).isEmpty());
    QVERIFY(!!FView->Locked);
    QVERIFY(FView->Prompts.isEmpty());

    // Once the address arrives, the question is marked mandatory. Even declined (Answer stays
    // false), the program is closed, the owner stays locked and Finished is never called.
    QVERIFY(FServer.Release());
    QTRY_COMPARE(FView->Closed, 1);
    QCOMPARE(FView->Prompts, QStringList{KDescription + QStringLiteral("|mandatory")});
    QVERIFY(!!FView->Locked);
    QCOMPARE(FView->Finishes, 0);
    QVERIFY(FShell->Urls.isEmpty() && FShell->Files.isEmpty());
  }

  // The end of the workflow gives the owner back, once, and only when it was locked.
  void finishUnlocksTheLockedOwnerOnce() {
    // The cast reaches LockOwner and Finish, which the interface does not offer. Two locks and two
    // finishes must give exactly one unlock and one Finished.
    const auto workflow = std::dynamic_pointer_cast<TPosUpdateWorkflow>(Create());
    QVERIFY(workflow);
    workflow->LockOwner();
    workflow->LockOwner();
    QVERIFY(FView->Locked);
    workflow->Finish();
    workflow->Finish();
    QVERIFY(!FView->Locked);
    QCOMPARE(FView->Unlocks, 1);
    QCOMPARE(FView->Finishes, 1);
  }

  // Without a page from its creator the workflow reads the program's settings file, the one that
  // MARJOLA_SETTINGS_FILE names here.
  void downloadPageComesFromTheSettingsFile() {
    const QByteArray saved = qgetenv("MARJOLA_SETTINGS_FILE");
    // The scope guard puts the old value back even when a check fails and leaves the test early.
    const auto restore = qScopeGuard([&saved] { qputenv("MARJOLA_SETTINGS_FILE", saved); });
    qputenv("MARJOLA_SETTINGS_FILE", FSettings->FilePath().toLocal8Bit());
    // With an empty page in the options, the workflow has to find the page in the settings file.
    // FDownloadPage is read back afterwards for the tests that follow.
    FDownloadPage.clear();
    const auto workflow = std::dynamic_pointer_cast<TPosUpdateWorkflow>(Create());
    FDownloadPage = ReadUpdateDownloadPage(*FSettings);
    QVERIFY(workflow);
    QCOMPARE(workflow->DownloadPageUrl(), FServer.Url(QStringLiteral("Downloads.aspx"), true));
  }

  // The rows are built after initTestCase, so FDownloadPage already holds the page read from the
  // settings. Empty or blank addresses, an installer over plain http and a local file all open the
  // download page instead. An archive address is trimmed and opened as it stands.
  void acceptedAddressOpensBrowser_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("opened");
    const QString optional = QStringLiteral("Optional");
    QTest::newRow("empty URL") << QStringLiteral("Need to Upgrade") << QString() << FDownloadPage;
    QTest::newRow("blank URL") << optional << QStringLiteral("   ") << FDownloadPage;
    QTest::newRow("archive") << optional
                             << QStringLiteral(" https://127.0.0.1:9/Marjola-4.1.zip?f=Setup.exe ")
                             << QStringLiteral("https://127.0.0.1:9/Marjola-4.1.zip?f=Setup.exe");
    const QString plainInstaller = FServer.Url(QStringLiteral("files/Setup.exe?size=10"), false);
    // The browser would fetch it unchecked: the download page opens instead.
    QTest::newRow("installer over plain http") << optional << plainInstaller << FDownloadPage;
    QTest::newRow("local file") << optional << QStringLiteral("file:///usr/bin/Setup.exe")
                                << FDownloadPage;
  }

  void acceptedAddressOpensBrowser() {
    QFETCH(QString, code);
    QFETCH(QString, url);
    QFETCH(QString, opened);
    // The operator accepts. In every row the browser is opened once, the program is closed with
    // the owner still locked, and no installer is fetched.
    Offer(code, url);
    FView->Answer = true;
    Create()->Start();
    QTRY_COMPARE(FView->Closed, 1);
    QCOMPARE(FShell->Urls, QStringList{opened});
    QVERIFY(FShell->Files.isEmpty());
    QVERIFY(FView->Messages.isEmpty());
    QCOMPARE(FView->Finishes, 0);
    QVERIFY(!!FView->Locked);
    DropAndSettle();
    QVERIFY(FServer.LogOf(QStringLiteral("/files/")).isEmpty());
  }

  void failuresBeforeTheDownload_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("urlResult");
    QTest::addColumn<bool>("promptThrows");
    QTest::addColumn<QString>("message");
    QTest::newRow("page not opened, optional")
        << QStringLiteral("Optional") << 31 << false
        << QStringLiteral("Could not open the update download page. Error code: 31");
    QTest::newRow("page not opened, mandatory")
        << QStringLiteral("Need to Upgrade") << 0 << false
        << QStringLiteral("Could not open the update download page. Error code: 0");
    QTest::newRow("prompt raises") << QStringLiteral("Optional") << 33 << true
                                   << QStringLiteral(
                                          "Could not start the Printing Server update.\r\n"
                                          "The question could not be shown");
  }

  // An empty address sends the workflow to the download page. The shell's result, or the throwing
  // prompt, then causes the failure. A mandatory offer closes the program and keeps the owner
  // locked; an optional one finishes and unlocks it.
  void failuresBeforeTheDownload() {
    QFETCH(QString, code);
    QFETCH(int, urlResult);
    QFETCH(bool, promptThrows);
    QFETCH(QString, message);
    const bool mandatory = code == QLatin1String("Need to Upgrade");
    Offer(code, QString());
    FShell->UrlResult = urlResult;
    FView->PromptThrows = promptThrows;
    FView->Answer = true;
    Create()->Start();
    // Waits for either end, close or finish, because which one comes depends on the row.
    QTRY_COMPARE(FView->Closed + FView->Finishes, 1);
    QCOMPARE(FView->Messages, QStringList{message});
    QCOMPARE(FView->Closed, mandatory ? 1 : 0);
    QCOMPARE(!FView->Locked, !mandatory);
  }

  // The saved name comes from the offered address without its query, even with a percent-escaped
  // token. In the redirect row the target is "Other.exe", yet the file is saved as "Setup.exe".
  void downloadsAndHandsOverInstaller_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("size");
    QTest::newRow("exe with a query")
        << QStringLiteral("Need to Upgrade")
        << FServer.Url(QStringLiteral("files/Marjola_Setup_4.1.EXE?token=a%2Fb&size=300000"), true)
        << QStringLiteral("Marjola_Setup_4.1.EXE") << 300000;
    QTest::newRow("deb with a query")
        << QStringLiteral("Optional")
        << FServer.Url(QStringLiteral("files/marjola-printing-server_4.1_amd64.deb?size=7000"),
                       true)
        << QStringLiteral("marjola-printing-server_4.1_amd64.deb") << 7000;
    const QString target = FServer.Url(QStringLiteral("files/Other.exe?size=5000"), true);
    QTest::newRow("redirected within https")
        << QStringLiteral("Optional")
        << FServer.Url(QStringLiteral("redirect/Setup.exe?to=") +
                           QString::fromLatin1(QUrl::toPercentEncoding(target)),
                       true)
        << QStringLiteral("Setup.exe") << 5000;
  }

  void downloadsAndHandsOverInstaller() {
    QFETCH(QString, code);
    QFETCH(QString, url);
    QFETCH(QString, name);
    QFETCH(int, size);
    const QString path = UpdatesDir() + name;
    // A larger file from an earlier download must be replaced, not partly overwritten.
    QVERIFY(QDir().mkpath(UpdatesDir()));
    QFile earlier(path);
    QVERIFY(earlier.open(QIODevice::WriteOnly));
    // The old file is 4096 bytes longer than the new one, so any tail it left behind would fail
    // the exact comparison below.
    earlier.write(QByteArray(size + 4096, 'z'));
    earlier.close();

    Offer(code, url);
    FView->Answer = true;
    Create()->Start();
    // The longer timeout covers the 300000-byte row over HTTPS.
    QTRY_COMPARE_WITH_TIMEOUT(FView->Closed, 1, 30000);
    QCOMPARE(FShell->Files, QStringList{path});
    QVERIFY(FShell->Urls.isEmpty());
    QVERIFY(FView->Messages.isEmpty());
    QCOMPARE(FView->Finishes, 0);
    QVERIFY(!!FView->Locked);
    QVERIFY(!FView->ProgressShown);
    // The whole file must equal the server's pattern for the size, byte for byte.
    QVERIFY(ReadFile(path) == TUpdateTestServer::Pattern(size));
  }

  // "hold=N" makes the server stop after N bytes until it is released, and "nolength=1" leaves the
  // length unannounced. The rows check the progress text and percent at that pause.
  void progressWindowDuringDownload_data() {
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<int>("position");
    QTest::addColumn<bool>("detach");
    QTest::newRow("before the first block")
        << QStringLiteral("size=200&hold=0") << QStringLiteral("Setup.exe") << 0 << false;
    // 5 of 200 is 2.5 %, which rounds to the even 2.
    QTest::newRow("announced length") << QStringLiteral("size=200&hold=5")
                                      << QStringLiteral("5 bytes of 200 bytes") << 2 << false;
    QTest::newRow("no announced length, then detached")
        << QStringLiteral("size=200&hold=5&nolength=1") << QStringLiteral("5 bytes downloaded") << 0
        << true;
  }

  void progressWindowDuringDownload() {
    QFETCH(QString, query);
    QFETCH(QString, detail);
    QFETCH(int, position);
    QFETCH(bool, detach);
    const QString path = UpdatesDir() + QStringLiteral("Setup.exe");
    // A leftover from an earlier test would make the detach row's "does not exist" checks
    // meaningless.
    QFile::remove(path);
    Offer(QStringLiteral("Optional"),
          FServer.Url(QStringLiteral("files/Setup.exe?") + query, true));
    FView->Answer = true;
    Create()->Start();
    // First wait until the installer has been requested, then until the progress text reaches the
    // row's value.
    QTRY_VERIFY(!FServer.LogOf(QStringLiteral("/files/")).isEmpty());
    QTRY_COMPARE(FView->Detail, detail);

    QVERIFY(FView->ProgressShown);
    QCOMPARE(FView->Heading, QStringLiteral("Downloading Printing Server update..."));
    QCOMPARE(FView->Percent, position);
    QVERIFY(FView->Locked);

    if (detach) {
      // The program exits: the download ends with it, although the server still holds the
      // rest of the installer.
      QElapsedTimer ending;
      ending.start();
      // Detach hides the progress window at once, as the synchronous check that follows shows.
      FWorkflow->Detach();
      QVERIFY(!FView->ProgressShown);
      DropAndSettle();
      // The server is still holding the body, so an end within 2 s shows that the download is
      // stopped rather than waited out.
      QVERIFY2(ending.elapsed() < 2000, qPrintable(QString::number(ending.elapsed())));
      QVERIFY(FServer.Release());
      QVERIFY(FShell->Files.isEmpty());
      QCOMPARE(FView->Closed + FView->Finishes, 0);
      QVERIFY(FView->Messages.isEmpty());
      // An installer cut short never takes the installer's name, nor stays under another;
      // nothing is started.
      QVERIFY(!QFile::exists(path));
      QVERIFY(!QFile::exists(path + QStringLiteral(".part")));
    } else {
      QVERIFY(FServer.Release());
      QTRY_COMPARE(FView->Closed, 1);
      QCOMPARE(FShell->Files, QStringList{path});
      QVERIFY(!FView->ProgressShown);
      QVERIFY(ReadFile(path) == TUpdateTestServer::Pattern(200));
    }
  }

  // "whole" says whether the message must match exactly or only begin with the expected text. Rows
  // where the reason text may vary compare only the prefix.
  void failedDownloads_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("mandatory");
    QTest::addColumn<bool>("trusted");
    QTest::addColumn<bool>("updatesBlocked");
    QTest::addColumn<int>("fileResult");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("whole");
    const QString notFound =
        KDownloadFailed + QStringLiteral("Update download failed. HTTP 404 Not Found");
    const QString missing = MissingUrl();
    const QString installer = FServer.Url(QStringLiteral("files/Setup.exe?size=10"), true);
    QTest::newRow("404, optional") << missing << false << true << false << 33 << notFound << true;
    QTest::newRow("404, mandatory") << missing << true << true << false << 33 << notFound << true;
    QTest::newRow("untrusted certificate")
        << installer << false << false << false << 33
        << KDownloadFailed + QStringLiteral("SSL certificate problem") << false;
    QTest::newRow("redirected to plain http")
        << FServer.Url(QStringLiteral("redirect/Setup.exe?to=") +
                           QString::fromLatin1(QUrl::toPercentEncoding(
                               FServer.Url(QStringLiteral("files/Setup.exe?size=10"), false))),
                       true)
        << false << true << false << 33 << KDownloadFailed << false;
    QTest::newRow("cut short") << FServer.Url(
                                      QStringLiteral("files/Setup.exe?size=1000000&cut=100000"),
                                      true)
                               << false << true << false << 33 << KDownloadFailed << false;
    QTest::newRow("redirect loop") << FServer.Url(QStringLiteral("redirect/Setup.exe?loop=1"), true)
                                   << false << true << false << 33 << KDownloadFailed << false;
    // A plain file named "blocker" stands where a folder is needed, so the Updates folder cannot
    // be made under it and no installer is requested.
    QTest::newRow("Updates folder cannot be made")
        << installer << true << true << true << 33
        << KDownloadFailed + QStringLiteral("Cannot create the folder") << false;
    // The download succeeds, but the shell returns 2. The installer is handed over once and the
    // message names that result.
    QTest::newRow("installer not handed over")
        << installer << false << true << false << 2
        << QStringLiteral(
               "The update was downloaded, but the installer could not be launched. Error code: 2")
        << true;
  }

  void failedDownloads() {
    QFETCH(QString, url);
    QFETCH(bool, mandatory);
    QFETCH(bool, trusted);
    QFETCH(bool, updatesBlocked);
    QFETCH(int, fileResult);
    QFETCH(QString, message);
    QFETCH(bool, whole);
    // What earlier downloads left.
    QDir(UpdatesDir()).removeRecursively();
    if (!trusted) {
      // The cloud API moves to plain http so that only the download meets the strange certificate.
      TApiHttp::Shared().Configure(FServer.Url(QStringLiteral("api/v1/"), false), QString(), 5000,
                                   5000);
    }
    if (updatesBlocked) {
      const QString blocker = FDir.filePath(QStringLiteral("blocker"));
      QFile file(blocker);
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.close();
      // init sets the variable back for the next test.
      qputenv("MARJOLA_UPDATES_DIR", (blocker + QStringLiteral("/Updates")).toLocal8Bit());
    }
    FShell->FileResult = fileResult;
    Offer(mandatory ? QStringLiteral("Need to Upgrade") : QStringLiteral("Optional"), url);
    FView->Answer = true;
    Create()->Start();
    QTRY_COMPARE_WITH_TIMEOUT(FView->Closed + FView->Finishes, 1, 30000);
    QCOMPARE(FView->Messages.size(), 1);
    if (whole)
      QCOMPARE(FView->Messages[0], message);
    else
      QVERIFY2(FView->Messages[0].startsWith(message), qPrintable(FView->Messages[0]));
    QCOMPARE(FView->Closed, mandatory ? 1 : 0);
    QCOMPARE(!FView->Locked, !mandatory);
    QVERIFY(!FView->ProgressShown);
    // A file is handed over only in the row whose shell result is set to fail; in the other rows
    // the download fails before any handover.
    QCOMPARE(FShell->Files.size(), fileResult == 33 ? 0 : 1);
    // At most one request for the installer: a failed download is not retried.
    QVERIFY(FServer.LogOf(QStringLiteral("/files/")).size() <= (updatesBlocked ? 0 : 1));
    // An error page, a file cut short or a redirect loop leaves nothing in the folder.
    if (fileResult == 33 && !updatesBlocked)
      QCOMPARE(QDir(UpdatesDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
               QStringList());
  }

  // The installer client alone: a body never passes the sanity cap, whether its length was
  // announced (refused before a byte is written) or not (stopped at the cap).
  void installerDownloadKeepsToItsCap_data() {
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("kept");
    QTest::newRow("announced, at the cap") << QStringLiteral("size=4096") << true;
    QTest::newRow("announced, above") << QStringLiteral("size=4097") << false;
    QTest::newRow("not announced, at the cap") << QStringLiteral("size=4096&nolength=1") << true;
    QTest::newRow("not announced, above") << QStringLiteral("size=100000&nolength=1") << false;
  }
  void installerDownloadKeepsToItsCap() {
    QFETCH(QString, query);
    QFETCH(bool, kept);
    // A client of its own with a cap of 4096 bytes, writing into memory, so only the cap rule is
    // tested, without the workflow.
    TInstallerHttpClient client;
    client.CaBundleFile = FCertFile;
    client.MaxSizeBytes = 4096;
    QBuffer target;
    QVERIFY(target.open(QIODevice::WriteOnly));
    const QString url = FServer.Url(QStringLiteral("files/Setup.exe?") + query, true);
    if (kept) {
      QCOMPARE(client.Get(url, target).StatusCode, 200);
      QCOMPARE(target.size(), 4096);
      return;
    }
    try {
      client.Get(url, target);
      QFAIL("a download above the cap was taken");
    } catch (const EInstallerDownloadError& error) {
      QCOMPARE(error.Message(),
               QStringLiteral("The download is larger than 4096 bytes, more than any installer"));
    }
    // Even when refused, the target never holds more than the cap.
    QVERIFY(target.size() <= 4096);
  }

  // Detach at three points: right after Start while the check is pending, inside the open
  // question, and inside the open failure message that the code "Not OK" causes. Only the row
  // detached inside the mandatory question leaves the owner locked, because detaching gives
  // nothing back.
  void detachWhileWaiting_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("at");
    QTest::addColumn<int>("messages");
    QTest::addColumn<bool>("ownerEnabled");
    QTest::newRow("check pending")
        << QStringLiteral("Optional") << QStringLiteral("start") << 0 << true;
    QTest::newRow("prompt open") << QStringLiteral("Need to Upgrade") << QStringLiteral("prompt")
                                 << 0 << false;
    QTest::newRow("failure message open")
        << QStringLiteral("Not OK") << QStringLiteral("message") << 1 << true;
  }

  void detachWhileWaiting() {
    QFETCH(QString, code);
    QFETCH(QString, at);
    QFETCH(int, messages);
    QFETCH(bool, ownerEnabled);
    Offer(code, FServer.Url(QStringLiteral("files/Setup.exe?size=10"), true));
    FView->Answer = true;
    bool detached = false;
    // Uses FWorkflow, which Create sets before Start, so the view's hooks can reach the workflow
    // from inside its own calls.
    const auto detachNow = [&] {
      FWorkflow->Detach();
      detached = true;
    };
    if (at == QLatin1String("prompt")) FView->DuringPrompt = detachNow;
    if (at == QLatin1String("message")) FView->DuringMessage = detachNow;

    Create()->Start();
    std::weak_ptr<IPosUpdateWorkflow> weak = FWorkflow;
    // Detached and dropped right after Start. The weak pointer must still be alive, because the
    // pending check keeps the workflow.
    if (at == QLatin1String("start")) {
      detachNow();
      FWorkflow.reset();
      // The pending check holds the workflow until its answer has been handled.
      QVERIFY(!weak.expired());
    }
    QTRY_VERIFY(detached);
    FWorkflow.reset();
    QTRY_VERIFY_WITH_TIMEOUT(weak.expired(), 30000);
    // After a detach, nothing closes or finishes the program, nothing is opened or fetched, and
    // exactly one check was sent.
    QCOMPARE(FView->Closed + FView->Finishes, 0);
    QCOMPARE(FView->Messages.size(), messages);
    QVERIFY(FShell->Urls.isEmpty() && FShell->Files.isEmpty());
    QCOMPARE(!FView->Locked, ownerEnabled);
    QVERIFY(FServer.LogOf(QStringLiteral("/files/")).isEmpty());
    QCOMPARE(FServer.LogOf(KCheckPath).size(), 1);
  }
};

QTEST_MAIN(TestPosUpdateWorkflow)
#include "tst_posupdateworkflow.moc"
