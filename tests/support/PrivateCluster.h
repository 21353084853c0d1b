#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "data/AdoConnection.h"

// A PostgreSQL cluster of one test alone, on a loopback address of its own, that the test stops
// and starts (a server that goes away and comes back). Its login differs from the shared test
// server's, so a search can only find this one. Built from the binaries of the shared test
// server (MARJOLA_TEST_PG_CTL); as root, the server runs as the postgres user.
class TPrivateCluster {
 public:
  // `port` 0 takes a free port of the address.
  TPrivateCluster(QString address, quint16 port, QString user, QString password);
  ~TPrivateCluster();
  TPrivateCluster(const TPrivateCluster&) = delete;
  TPrivateCluster& operator=(const TPrivateCluster&) = delete;

  // True when the cluster was created.
  bool Ready() const { return FReady; }
  bool Start();
  // Stops at once, as a server that is switched off.
  bool Stop();
  // The login of the cluster's user to a database of it, through the test ODBC driver.
  TDbTarget Target(const QString& catalog) const;
  // Creates the database "restaurant" with the test schema and the demo restaurant.
  bool CreateRestaurant();
  // Runs the statements in a database of the cluster; false (with a warning) at the first error.
  bool Exec(const QString& catalog, const QStringList& statements) const;

 private:
  QString DataDir() const;

  QString FAddress;
  quint16 FPort;
  QString FUser;
  QString FPassword;
  QString FBin;
  QTemporaryDir FDir;
  bool FReady = false;
};
