// The API status dialog against health endpoints on loopback addresses, with its message boxes
// observed instead of shown. Every settings file lives in a temporary folder, and every search
// scans only 127.0.0.
#include <QApplication>
#include <QClipboard>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QToolButton>
#include <QtTest>
#include <memory>

#include "StatusServer.h"
#include "api/ApiHttp.h"
#include "app/apistatus/ActivityIndicator.h"
#include "app/apistatus/CheckApiStatusUnit.h"
#include "app/gui/MessageDialogs.h"
#include "data/DataUnit1.h"
#include "data/Registry.h"
#include "service/ApiConfiguration.h"

namespace {

const QString KHealth = QStringLiteral("/api/v1/GeneralUtilities/GetApiStatus");
const QColor KNavy(0, 0, 128);
const QColor KGreen(0, 128, 0);
const QColor KRed(255, 0, 0);

class TFixedClock final : public IClock {
 public:
  QDateTime Now() const override { return QDateTime(QDate(2025, 3, 7), QTime(14, 5, 9)); }
};

// A port on which nothing listens at the moment (connections to it are refused at once).
quint16 ClosedPort() {
  QTcpServer probe;
  if (!probe.listen(QHostAddress::LocalHost, 0)) return 9;
  return probe.serverPort();
}

// Lets every check and search of the dialog finish, then runs what they posted to the UI thread.
void DrainWorkers() {
  TCheckApiStatusForm::WorkerPool().waitForDone();
  QCoreApplication::sendPostedEvents();
}

}  // namespace

class TCheckApiStatusTest : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> FFolder;
  std::unique_ptr<TSettingsStore> FStore;
  std::unique_ptr<TDataModule1> FData;
  TFixedClock FClock;
  // The texts of the message boxes shown so far.
  static QStringList Messages() {
    QStringList texts;
    for (const TMessageBox::TShown& shown : TMessageBox::Shown()) texts << shown.Text;
    return texts;
  }

  // Fresh settings with the two services' addresses and the loopback-only search, loaded into a
  // data module and handed to both HTTP clients as the program does at start.
  void Configure(const QString& ACloudUrl, const QString& ALocalUrl, const QString& AKey) {
    FFolder = std::make_unique<QTemporaryDir>();
    QVERIFY(FFolder->isValid());
    FStore = std::make_unique<TSettingsStore>(FFolder->filePath("settings.ini"));
    TRegistry registry(*FStore);
    QVERIFY(registry.OpenKey(KApiKey, true));
    registry.WriteString("Api_Base_Url", ACloudUrl);
    QVERIFY(registry.OpenKey(KApiLocalKey, true));
    registry.WriteString("Api_Local_Url", ALocalUrl);
    registry.WriteString("Api_Local_Key", AKey);
    QVERIFY(registry.OpenKey(KDatabaseKey, true));
    registry.WriteString("DiscoverySubnets", "127.0.0.");
    FData = std::make_unique<TDataModule1>(*FStore);
    FData->DataModuleCreate();
    QCOMPARE(FData->DiscoverySubnets, QStringLiteral("127.0.0."));
    SetupApiConfiguration(*FData);
  }

  // What the settings file holds now, read as the next start of the program would.
  std::pair<QString, QString> StoredLocalApi() {
    TDataModule1 reloaded(*FStore);
    reloaded.DataModuleCreate();
    return {reloaded.Api_Local_Url, reloaded.Api_Local_Key};
  }

  static QString AnswersFile(QTemporaryDir& AFolder, const QJsonObject& AAnswers) {
    const QString path = AFolder.filePath(QStringLiteral("answers.json"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return {};
    file.write(QJsonDocument(AAnswers).toJson());
    return path;
  }

  template <typename T>
  static T* Child(QWidget& AForm, const char* AName) {
    T* child = AForm.findChild<T*>(QLatin1String(AName));
    if (!child) qFatal("no control %s", AName);
    return child;
  }

  struct TView {
    QPlainTextEdit* MemoCloud;
    QPlainTextEdit* MemoLocal;
    QLineEdit* LocalUrl;
    QLineEdit* LocalKey;
    QLabel* Hint;
    QPushButton* ReCheck;
    QPushButton* AutoDiscover;
    QPushButton* SaveTest;
    QPushButton* Copy;
    QPushButton* Close;
    TActivityIndicator* Indicator;

    explicit TView(QWidget& AForm)
        : MemoCloud(Child<QPlainTextEdit>(AForm, "MemoCloud")),
          MemoLocal(Child<QPlainTextEdit>(AForm, "MemoLocal")),
          LocalUrl(Child<QLineEdit>(AForm, "edt_LocalUrl")),
          LocalKey(Child<QLineEdit>(AForm, "edt_LocalKey")),
          Hint(Child<QLabel>(AForm, "lblLocalHint")),
          ReCheck(Child<QPushButton>(AForm, "btn_ReCheck")),
          AutoDiscover(Child<QPushButton>(AForm, "btn_AutoDiscoverLocal")),
          SaveTest(Child<QPushButton>(AForm, "btn_SaveTestLocal")),
          Copy(Child<QPushButton>(AForm, "btn_CopyClipboard")),
          Close(Child<QPushButton>(AForm, "btn_Close")),
          Indicator(Child<TActivityIndicator>(AForm, "ActivityIndicator1")) {}

    // Idle: the three working buttons usable and the indicator still; busy is the opposite.
    // Copy and Close are usable in both.
    bool Idle() const {
      return ReCheck->isEnabled() && AutoDiscover->isEnabled() && SaveTest->isEnabled() &&
             !Indicator->Animate() && Copy->isEnabled() && Close->isEnabled();
    }
    bool Busy() const {
      return !ReCheck->isEnabled() && !AutoDiscover->isEnabled() && !SaveTest->isEnabled() &&
             Indicator->Animate() && Copy->isEnabled() && Close->isEnabled();
    }
    // The colour the hint's text is painted in: the painted pixel that stands out most from the
    // label's background, named by its strongest channel. What the label's palette says is not
    // enough: style sheets decide the painted colour.
    QColor HintColour() const {
      const QImage image = Hint->grab().toImage();
      const QColor background = image.pixelColor(0, 0);
      QColor text = background;
      int farthest = 0;
      for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
          const QColor c = image.pixelColor(x, y);
          const int distance = std::abs(c.red() - background.red()) +
                               std::abs(c.green() - background.green()) +
                               std::abs(c.blue() - background.blue());
          if (distance > farthest) farthest = distance, text = c;
        }
      }
      const int r = text.red(), g = text.green(), b = text.blue();
      if (r > g + 60 && r > b + 60) return KRed;
      if (g > r + 40 && g > b + 40) return KGreen;
      if (b > r + 40 && b > g + 40) return KNavy;
      return text;
    }
  };

 private slots:
  void initTestCase() {
    // Nothing here may reach the user's own settings file.
    static QTemporaryDir home;
    QVERIFY(home.isValid());
    qputenv("MARJOLA_SETTINGS_FILE", home.filePath("never-used.ini").toUtf8());
    // Like the program's own style: one text colour and size for every widget.
    qApp->setStyleSheet("QWidget { color: #1f2d33; font-size: 9pt; }");
  }

  void init() {
    // The dialog's boxes are answered (with OK) instead of shown.
    TMessageBox::SetAnswering(true);
    TMessageBox::ClearShown();
  }

  void cleanup() {
    TMessageBox::SetAnswering(false);
    DrainWorkers();
  }

  // Both checks start together; the cloud answers last, so the buttons stay busy after the local
  // failure until the cloud's answer is in. A copy taken meanwhile holds the boxes as they stand.
  void cloudUpLocalDown() {
    QTemporaryDir folder;
    TStatusServer cloud;
    const QString answers =
        AnswersFile(folder, QJsonObject{{KHealth, QJsonObject{{"status", 200},
                                                              {"body", R"({"Status":"Online"})"},
                                                              {"hold", true}}}});
    QCOMPARE(cloud.Start("127.0.0.1", 0, answers), QString());
    const QString cloudUrl = QStringLiteral("http://127.0.0.1:%1/api/v1/").arg(cloud.Port());
    const QString localUrl = QStringLiteral("http://127.0.0.1:%1/api/v1/").arg(ClosedPort());
    Configure(cloudUrl, localUrl, "Kitchen-Pin-1");

    TCheckApiStatusForm form(nullptr, *FData, FClock);
    TView view(form);
    QCOMPARE(view.LocalUrl->text(), localUrl);
    form.show();
    QCOMPARE(view.MemoCloud->toPlainText(), QStringLiteral("Checking Cloud API..."));
    QCOMPARE(view.MemoLocal->toPlainText(), QStringLiteral("Checking Local API..."));
    QCOMPARE(view.Hint->text(), QStringLiteral("Testing Local API connectivity..."));
    QCOMPARE(view.HintColour(), KNavy);
    QCOMPARE(view.Hint->font().pointSize(), 8);
    QVERIFY(view.Busy());

    QTRY_VERIFY(view.MemoLocal->toPlainText().contains("FAILED"));
    const QStringList local = view.MemoLocal->toPlainText().split('\n');
    QCOMPARE(local.mid(2, 4), (QStringList{"Local URL   : " + localUrl, "HTTP Status : 0",
                                           "Status      : FAILED / UNREACHABLE", local.value(5)}));
    QVERIFY2(local.value(5).startsWith("Error       : ECurlError: "), qPrintable(local.value(5)));
    QCOMPARE(local.last(), local.value(5).mid(14));
    QCOMPARE(
        view.Hint->text(),
        QStringLiteral("Unreachable — click Auto-Discover or update URL/port and Save & Test."));
    QCOMPARE(view.HintColour(), KRed);
    QTRY_COMPARE(cloud.Requests().size(), 1);
    QVERIFY(view.Busy());

    view.Copy->click();
    QCOMPARE(Messages(), QStringList{"Dual API connectivity report copied to clipboard."});
    const QString equals(72, '='), hyphens(72, '-');
    QCOMPARE(QGuiApplication::clipboard()->text(),
             equals + "\r\n" + "  MARJOLA RMS - DUAL API HEALTH & CONNECTIVITY REPORT\r\n" +
                 "  Timestamp: 2025-03-07 14:05:09\r\n" + equals + "\r\n" + "\r\n" +
                 "[ 1. CLOUD API (MRMSCloudServices) ]\r\n" + "Checking Cloud API...\r\n" +
                 hyphens + "\r\n" + "[ 2. LOCAL API (MarjolaLocalAPI) ]\r\n" + local.join("\r\n") +
                 "\r\n" + equals + "\r\n");
    QVERIFY(!QGuiApplication::clipboard()->text().contains("Kitchen-Pin-1"));

    cloud.Release();
    QTRY_VERIFY(view.Idle());
    QCOMPARE(view.MemoCloud->toPlainText(),
             QStringList(
                 {"=== Cloud API Status =====================", "Time        : 07/03/2025 14:05:09",
                  "API URL     : " + cloudUrl, "HTTP Status : 200", "Status      : Online",
                  "Server Time : ?", "", "=== Authentication =======================",
                  "Service ID   : Kitchen_Printers_Server", "",
                  "=== Raw Response =========================", R"({"Status":"Online"})"})
                 .join('\n'));
    // The cloud is asked as the printing server, never with the local service's key.
    const TStatusServer::TRequest request = cloud.Requests().value(0);
    QCOMPARE(request.Path, KHealth);
    QCOMPARE(request.Header("X-Service-ID"), QStringLiteral("Kitchen_Printers_Server"));
    QCOMPARE(request.Header("X-Api-Key"), QString());
    // The hint belongs to the local service alone.
    QCOMPARE(view.HintColour(), KRed);
  }

  void localCheckAndTargetHost_data() {
    QTest::addColumn<QString>("bind");
    QTest::addColumn<QString>("urlPattern");  // %1: the server's port
    QTest::addColumn<bool>("healthy");
    QTest::addColumn<QString>("target");
    QTest::newRow("loopback") << "127.0.0.1"
                              << "http://127.0.0.1:%1/api/v1/" << true
                              << "Target Host : 127.0.0.1:%1 (Local Loopback)";
    QTest::newRow("another loopback address") << "127.0.0.32"
                                              << "http://127.0.0.32:%1/api/v1/" << true
                                              << "Target Host : 127.0.0.32:%1 (On-Premises LAN)";
    QTest::newRow("localhost") << "127.0.0.1"
                               << "http://localhost:%1/api/v1/" << true
                               << "Target Host : localhost:%1 (On-Premises LAN)";
    QTest::newRow("error status") << "127.0.0.1"
                                  << "http://127.0.0.1:%1/down/" << false
                                  << "Target Host : 127.0.0.1:%1 (Local Loopback)";
  }
  void localCheckAndTargetHost() {
    QFETCH(QString, bind);
    QFETCH(QString, urlPattern);
    QFETCH(bool, healthy);
    QFETCH(QString, target);
    QTemporaryDir folder;
    TStatusServer server;
    const QString answers = AnswersFile(
        folder, QJsonObject{{"/api/v1/", QJsonObject{{"body", R"({"Status":"Healthy",)"
                                                              R"("ServerTime":"14:05"})"}}},
                            {"/down/", QJsonObject{{"status", 503}, {"body", "maintenance"}}}});
    QCOMPARE(server.Start(bind, 0, answers), QString());
    const QString port = QString::number(server.Port());
    const QString localUrl = urlPattern.arg(port);
    Configure(QStringLiteral("http://127.0.0.1:%1/api/v1/").arg(ClosedPort()), localUrl,
              "Kitchen-Pin-2");

    TCheckApiStatusForm form(nullptr, *FData, FClock);
    TView view(form);
    form.show();
    QTRY_VERIFY(view.Idle());

    const QStringList local = view.MemoLocal->toPlainText().split('\n');
    QCOMPARE(local.value(2), "Local URL   : " + localUrl);
    QCOMPARE(local.value(9 - (healthy ? 0 : 1)), target.arg(port));
    if (healthy) {
      QCOMPARE(local.mid(3, 3),
               (QStringList{"HTTP Status : 200", "Status      : Healthy", "Server Time : 14:05"}));
      QCOMPARE(view.Hint->text(), QStringLiteral("Connected to %1:%2")
                                      .arg(localUrl.section('/', 2, 2).section(':', 0, 0), port));
      QCOMPARE(view.HintColour(), KGreen);
    } else {
      QCOMPARE(local.mid(3, 3),
               (QStringList{"HTTP Status : 503", "Status      : FAILED / UNREACHABLE", ""}));
      QCOMPARE(local.last(), QStringLiteral("maintenance"));
      QCOMPARE(view.HintColour(), KRed);
    }
    // The local service is asked with its key and not as the printing server.
    const TStatusServer::TRequest request = server.Requests().value(0);
    QCOMPARE(request.Header("X-Api-Key"), QStringLiteral("Kitchen-Pin-2"));
    QCOMPARE(request.Header("X-Service-ID"), QString());
  }

  // Save & Test turns a bare address into the canonical URL, stores it (a blank key keeps the
  // stored one) and checks only the local service there.
  void saveAndTestStoresAndChecksTheTypedAddress() {
    TStatusServer server;
    const QString started = server.Start("127.0.0.31", 5151);
    if (!started.isEmpty()) QFAIL(qPrintable("127.0.0.31:5151 is not free: " + started));
    Configure(QStringLiteral("http://127.0.0.1:%1/api/v1/").arg(ClosedPort()),
              QStringLiteral("http://127.0.0.1:%1/api/v1/").arg(ClosedPort()), "Stored-Key");

    TCheckApiStatusForm form(nullptr, *FData, FClock);
    TView view(form);
    form.show();
    QTRY_VERIFY(view.Idle());
    const QString cloudReport = view.MemoCloud->toPlainText();

    view.LocalUrl->setText(" 127.0.0.31 ");
    view.LocalKey->clear();
    view.SaveTest->click();
    const QString url = QStringLiteral("http://127.0.0.31:5151/api/v1/");
    QCOMPARE(view.LocalUrl->text(), url);
    QCOMPARE(view.Hint->text(), "Saved to registry. Testing " + url + "...");
    QCOMPARE(view.HintColour(), KNavy);
    QCOMPARE(view.MemoLocal->toPlainText(), QStringLiteral("Checking Local API..."));
    QVERIFY(view.Busy());
    QCOMPARE(StoredLocalApi(), std::make_pair(url, QStringLiteral("Stored-Key")));
    QCOMPARE(TApiHttp::Local().BaseUrl(), url);

    QTRY_VERIFY(view.Idle());
    QCOMPARE(view.Hint->text(), QStringLiteral("Connected to 127.0.0.31:5151"));
    QCOMPARE(view.HintColour(), KGreen);
    const QStringList local = view.MemoLocal->toPlainText().split('\n');
    QCOMPARE(local.value(2), "Local URL   : " + url);
    QCOMPARE(local.value(3), QStringLiteral("HTTP Status : 200"));
    QCOMPARE(local.value(9), QStringLiteral("Target Host : 127.0.0.31:5151 (On-Premises LAN)"));
    QCOMPARE(view.MemoCloud->toPlainText(), cloudReport);
    const QList<TStatusServer::TRequest> requests = server.Requests();
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests[0].Path, KHealth);
    QCOMPARE(requests[0].Header("X-Api-Key"), QStringLiteral("Stored-Key"));
  }

  // Auto-Discover scans 127.0.0. when the typed address does not answer, reports every candidate
  // in the hint, refuses to close meanwhile, then stores the address found and checks it.
  void autoDiscoverFindsAndStoresTheService() {
    TStatusServer server;
    QCOMPARE(server.Start("127.0.0.33", 0), QString());
    const QString port = QString::number(server.Port());
    Configure(QStringLiteral("http://127.0.0.1:%1/api/v1/").arg(ClosedPort()),
              QStringLiteral("http://127.0.0.34:%1/api/v1/").arg(port), "Stored-Key");

    TCheckApiStatusForm form(nullptr, *FData, FClock);
    TView view(form);
    QSignalSpy hints(&form, &TCheckApiStatusForm::LocalHintChanged);
    form.show();
    QTRY_VERIFY(view.Idle());
    hints.clear();

    view.AutoDiscover->click();
    QCOMPARE(view.Hint->text(), "Checking 127.0.0.1 & physical LAN on port " + port + "...");
    QCOMPARE(view.HintColour(), KNavy);
    QCOMPARE(view.MemoLocal->toPlainText(),
             "Auto-Discovering MarjolaLocalAPI (port " + port + ")...");
    QVERIFY(view.Busy());

    // No event has run since the click, so the search cannot have reported yet.
    QVERIFY(!form.close());
    view.Close->click();
    QVERIFY(form.isVisible());
    const QString refusal =
        "Local API auto-discovery is currently running. Please wait for it to finish.";
    QCOMPARE(Messages(), (QStringList{refusal, refusal}));

    const QString found = "http://127.0.0.33:" + port + "/api/v1/";
    QTRY_COMPARE_WITH_TIMEOUT(view.LocalUrl->text(), found, 60000);
    QTRY_VERIFY(view.Idle());
    QCOMPARE(view.Hint->text(), "Connected to 127.0.0.33:" + port);
    QCOMPARE(view.HintColour(), KGreen);
    QCOMPARE(StoredLocalApi(), std::make_pair(found, QStringLiteral("Stored-Key")));

    const QRegularExpression scanning("^Scanning LAN port " + port +
                                      R"( \(([0-9]+)/254\): 127\.0\.0\.([0-9]+)$)");
    int scanningHints = 0;
    QStringList texts;
    for (const QList<QVariant>& hint : hints) {
      const QString text = hint.at(0).toString();
      texts << text;
      if (!scanning.match(text).hasMatch()) continue;
      ++scanningHints;
      QCOMPARE(hint.at(1).value<QColor>(), KNavy);
    }
    QVERIFY2(scanningHints > 0, qPrintable(texts.join('\n')));
    QVERIFY2(texts.contains("Discovered & saved: " + found), qPrintable(texts.join('\n')));
    // The last request is the local check of the address found, with the stored key.
    QTRY_VERIFY(!server.Requests().isEmpty());
    QCOMPARE(server.Requests().last().Path, KHealth);
    QCOMPARE(server.Requests().last().Header("X-Api-Key"), QStringLiteral("Stored-Key"));

    QCOMPARE(Messages().size(), 2);
    view.Close->click();
    QVERIFY(!form.isVisible());
    QCOMPARE(form.result(), int(TCheckApiStatusForm::KCloseResult));
  }

  // A search that finds nothing reports every candidate, says so in red, keeps the stored
  // address and shows the search's own message.
  void autoDiscoverReportsWhenNothingAnswers() {
    const quint16 port = ClosedPort();
    const QString localUrl = QStringLiteral("http://127.0.0.35:%1/api/v1/").arg(port);
    Configure(QStringLiteral("http://127.0.0.1:%1/api/v1/").arg(ClosedPort()), localUrl,
              "Stored-Key");

    TCheckApiStatusForm form(nullptr, *FData, FClock);
    TView view(form);
    QSignalSpy hints(&form, &TCheckApiStatusForm::LocalHintChanged);
    form.show();
    QTRY_VERIFY(view.Idle());
    hints.clear();

    view.AutoDiscover->click();
    const QString message =
        QStringLiteral(
            "Could not find MarjolaLocalAPI on port %1 across local loopback or physical LAN.")
            .arg(port);
    QTRY_COMPARE_WITH_TIMEOUT(Messages(), QStringList{message}, 60000);
    QVERIFY(view.Idle());
    QCOMPARE(view.Hint->text(), QStringLiteral("Local API not found on port %1.").arg(port));
    QCOMPARE(view.HintColour(), KRed);
    QVERIFY(view.MemoLocal->toPlainText().endsWith(
        QStringLiteral("(port %1)...\n\nAuto-Discovery failed: ").arg(port) + message));
    QCOMPARE(view.LocalUrl->text(), localUrl);
    QCOMPARE(StoredLocalApi().first, localUrl);

    // Every one of the 254 candidates showed in the hint before the result did.
    QSet<int> scanned;
    const QRegularExpression scanning(
        QStringLiteral(R"(^Scanning LAN port %1 \((\d+)/254\): 127\.0\.0\.(\d+)$)").arg(port));
    for (int i = 0; i + 1 < hints.size(); ++i) {
      const QRegularExpressionMatch match = scanning.match(hints.at(i).at(0).toString());
      if (match.hasMatch()) scanned.insert(match.captured(1).toInt());
    }
    QCOMPARE(scanned.size(), 254);
    QCOMPARE(hints.last().at(0).toString(),
             QStringLiteral("Local API not found on port %1.").arg(port));

    view.Close->click();
    QVERIFY(!form.isVisible());
  }

  // Closing while a check runs is allowed; the late answer is dropped, also by a dialog that no
  // longer exists, and showing the dialog again starts a new check.
  void answersAfterClosingAreDropped() {
    QTemporaryDir folder;
    TStatusServer cloud;
    const QString answers = AnswersFile(
        folder,
        QJsonObject{{KHealth, QJsonObject{{"hold", true}, {"body", R"({"Status":"Healthy"})"}}}});
    QCOMPARE(cloud.Start("127.0.0.1", 0, answers), QString());
    Configure(QStringLiteral("http://127.0.0.1:%1/api/v1/").arg(cloud.Port()),
              QStringLiteral("http://127.0.0.1:%1/api/v1/").arg(ClosedPort()), "Stored-Key");

    TCheckApiStatusForm form(nullptr, *FData, FClock);
    TView view(form);
    form.show();
    auto destroyed = std::make_unique<TCheckApiStatusForm>(nullptr, *FData, FClock);
    destroyed->show();
    QTRY_COMPARE(cloud.Requests().size(), 2);
    view.Close->click();
    QVERIFY(!form.isVisible());
    QCOMPARE(Messages(), QStringList());
    destroyed.reset();

    cloud.Release();
    DrainWorkers();
    QCOMPARE(view.MemoCloud->toPlainText(), QStringLiteral("Checking Cloud API..."));

    form.show();
    QTRY_VERIFY(view.Idle());
    QVERIFY(view.MemoCloud->toPlainText().contains("Status      : Healthy"));
    QCOMPARE(cloud.Requests().size(), 3);
  }

  void theKeyIsMaskedUntilRevealed() {
    Configure(QStringLiteral("http://127.0.0.1:%1/api/v1/").arg(ClosedPort()),
              QStringLiteral("http://127.0.0.1:%1/api/v1/").arg(ClosedPort()), "Secret-Pin-77");
    TCheckApiStatusForm form(nullptr, *FData, FClock);
    TView view(form);
    auto* reveal = Child<QToolButton>(form, "btn_ShowLocalKey");
    QCOMPARE(view.LocalKey->text(), QStringLiteral("Secret-Pin-77"));
    QCOMPARE(view.LocalKey->echoMode(), QLineEdit::Password);
    reveal->click();
    QCOMPARE(view.LocalKey->echoMode(), QLineEdit::Normal);
    reveal->click();
    QCOMPARE(view.LocalKey->echoMode(), QLineEdit::Password);
  }
};

QTEST_MAIN(TCheckApiStatusTest)
#include "tst_checkapistatus.moc"
