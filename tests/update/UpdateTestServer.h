#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QString>
#include <QStringList>

#include "api/ApiHttp.h"
#include "support/ScriptServer.h"

// update_test_server.py, started for one test run: a fake cloud API and installer host on
// 127.0.0.1, plain HTTP and HTTPS on two free ports sharing one state. Stopped with the object.
class TUpdateTestServer {
 public:
  // False with the reason in Error() when the server did not come up.
  bool Start(const QString& certFile, const QString& keyFile) {
    FError = FScript.Start(QStringLiteral(MARJOLA_UPDATE_TEST_SERVER),
                           {QStringLiteral("--cert"), certFile, QStringLiteral("--key"), keyFile},
                           QStringLiteral("PORTS"));
    if (!FError.isEmpty()) return false;
    const QStringList words = FScript.Words();
    if (words.size() != 3) {
      FError = QStringLiteral("unexpected first line: ") + words.join(' ');
      return false;
    }
    FHttpPort = words[1].toInt();
    FHttpsPort = words[2].toInt();
    FControl.Configure(Url(QString(), false), QString(), 10000, 10000);
    return FHttpPort > 0 && FHttpsPort > 0;
  }

  void Stop() { FScript.Stop(); }

  QString Error() const { return FError; }

  QString Url(const QString& path, bool https) const {
    return QStringLiteral("%1://127.0.0.1:%2/%3")
        .arg(https ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(https ? FHttpsPort : FHttpPort)
        .arg(path);
  }

  // Control requests; true when the server took them.
  bool Reset() { return FControl.GetSync(QStringLiteral("_reset")).Ok(); }
  bool Set(const TNameValueList& values) {
    return FControl.GetSync(QStringLiteral("_set"), values).Ok();
  }
  bool Release() { return FControl.GetSync(QStringLiteral("_release")).Ok(); }
  // The targets (path and query) of the requests the server has seen since the last reset.
  QStringList Log() {
    QStringList targets;
    const THttpResult result = FControl.GetSync(QStringLiteral("_log"));
    const QJsonArray array = QJsonDocument::fromJson(result.Body.toUtf8()).array();
    for (const auto& value : array) targets << value.toString();
    return targets;
  }
  QStringList LogOf(const QString& pathPrefix) {
    QStringList matching;
    for (const QString& target : Log())
      if (target.startsWith(pathPrefix)) matching << target;
    return matching;
  }

  // The body that /files/ serves for a size.
  static QByteArray Pattern(int size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + 3) % 256);
    return bytes;
  }

 private:
  TScriptServer FScript;
  TApiHttp FControl;
  int FHttpPort = 0;
  int FHttpsPort = 0;
  QString FError;
};
