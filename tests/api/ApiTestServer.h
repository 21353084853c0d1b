#pragma once

#include <QString>
#include <QStringList>
#include <QtTest>

#include "support/ScriptServer.h"

// The HTTP(S) server of api_test_server.py, started for one test run on 127.0.0.1 with a free
// port and stopped with the object.
class TApiTestServer {
 public:
  // False with the reason in Error() when the server did not come up.
  bool Start(const QStringList& extraArgs = {}) {
    FError =
        FScript.Start(QStringLiteral(MARJOLA_API_TEST_SERVER), extraArgs, QStringLiteral("PORT"));
    if (!FError.isEmpty()) return false;
    FPort = FScript.Words().value(1).toInt();
    return FPort > 0;
  }

  void Stop() { FScript.Stop(); }

  int Port() const { return FPort; }
  QString Error() const { return FError; }
  QString Url(const QString& path = QString(),
              const QString& scheme = QStringLiteral("http")) const {
    return QStringLiteral("%1://127.0.0.1:%2/%3").arg(scheme).arg(FPort).arg(path);
  }

 private:
  TScriptServer FScript;
  int FPort = 0;
  QString FError;
};
