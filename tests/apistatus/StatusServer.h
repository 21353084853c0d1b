#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include "support/ScriptServer.h"

// The health endpoint of status_server.py on one loopback address, running for as long as this
// object lives.
class TStatusServer {
 public:
  // One request the server has seen: its path and its headers.
  struct TRequest {
    QString Path;
    QJsonArray Headers;
    QString Header(const QString& AName) const {
      for (const auto& pair : Headers) {
        const QJsonArray nameValue = pair.toArray();
        if (nameValue.at(0).toString().compare(AName, Qt::CaseInsensitive) == 0)
          return nameValue.at(1).toString();
      }
      return {};
    }
  };

  // Starts the server on AAddress (port 0: any free one) and waits until it listens. Empty on
  // success, otherwise why it failed.
  QString Start(const QString& AAddress, quint16 APort, const QString& AAnswersFile = {}) {
    QStringList arguments{"--bind", AAddress, "--port", QString::number(APort)};
    if (!AAnswersFile.isEmpty()) arguments << "--answers" << AAnswersFile;
    const QString error = FScript.Start(QStringLiteral(MARJOLA_STATUS_SERVER_SCRIPT), arguments,
                                        QStringLiteral("ready"));
    if (error.isEmpty()) FPort = quint16(FScript.Words().value(1).toUInt());
    return error;
  }

  quint16 Port() const { return FPort; }

  // Lets every held answer go, and every later one at once.
  void Release() { FScript.WriteLine("release"); }

  // The requests seen so far, in the order they arrived.
  QList<TRequest> Requests() {
    for (const QString& line : FScript.ReadLines()) {
      const QJsonObject object = QJsonDocument::fromJson(line.toUtf8()).object();
      FRequests.append({object.value("path").toString(), object.value("headers").toArray()});
    }
    return FRequests;
  }

 private:
  TScriptServer FScript;
  quint16 FPort = 0;
  QList<TRequest> FRequests;
};
