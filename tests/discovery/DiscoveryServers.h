#pragma once

#include <QStringList>

#include "support/ScriptServer.h"

// A server of discovery_servers.py (health, silent or forward) on a loopback address, running
// for as long as this object lives.
class TDiscoveryServer {
 public:
  // Starts the server and waits until it listens. Empty on success, otherwise why it failed.
  QString Start(const QStringList& AArguments);
  quint16 Port() const { return FPort; }
  // What a health server printed about the requests it has seen so far, one JSON line each.
  QStringList Requests();

 private:
  TScriptServer FScript;
  quint16 FPort = 0;
  QStringList FRequests;
};
