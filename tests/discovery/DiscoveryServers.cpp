/*
 * Starts the discovery script server, waits for its "ready" line and takes the port from that
 * line's second word; Requests keeps every line read so far.
 */
#include "DiscoveryServers.h"

QString TDiscoveryServer::Start(const QStringList& AArguments) {
  const QString error = FScript.Start(QStringLiteral(MARJOLA_DISCOVERY_SERVERS_SCRIPT), AArguments,
                                      QStringLiteral("ready"));
  if (error.isEmpty()) FPort = quint16(FScript.Words().value(1).toUInt());
  return error;
}

QStringList TDiscoveryServer::Requests() {
  FRequests += FScript.ReadLines();
  return FRequests;
}
