#pragma once

#include <QString>

// The texts that describe a database login: the OLE DB connection string that the rest of the
// suite knows (shown, compared and handed on), the quoting rules of the OLE DB and ODBC formats,
// and the reading of a data source such as "SRV01\SQLEXPRESS" or "10.0.0.5,1433".
//
// Pure functions; any thread may call them.

// The one OLE DB connection string of the system, for the four settings of a database login:
// "Provider=SQLOLEDB.1;Password=...;Persist Security Info=True;User ID=...;Initial Catalog=...;
// Data Source=...;Use Procedure for Prepare=1;Auto Translate=True;Packet Size=4096;
// Workstation ID=<COMPUTERNAME>-Printing-Server;Use Encryption for Data=False;
// Tag with column collation when possible=False;". The workstation name takes the environment
// variable COMPUTERNAME (empty when unset).
//
// Each value goes in verbatim unless it could change the string's meaning (see QuoteOleDbValue),
// so an ordinary login reads exactly as the suite's other programs write it.
//
// The result holds the password: it is for handing on, never for a log line or a message.
QString BuildAdoConnectionString(const QString& ASource, const QString& ACatalog,
                                 const QString& AUser, const QString& APassword);

// One OLE DB attribute value as the format wants it: bare when that is safe, otherwise in double
// quotes, or in single quotes when it holds a double quote, with the chosen quote doubled inside.
// Quoted are values holding ";", a quote, a brace, or blanks at their edges (which OLE DB would
// otherwise strip).
QString QuoteOleDbValue(const QString& value);

// One ODBC attribute value: bare when safe, otherwise in braces with "}" doubled. Braced are
// values holding ";", "{", "}" or blanks at their edges; others stay bare because some drivers
// (psqlODBC in UID) take braces literally.
QString QuoteOdbcValue(const QString& value);

// A data source split into the parts an ODBC driver wants.
struct TSqlServerAddress {
  QString Host;      // host name or address; "127.0.0.1" for this machine
  QString Instance;  // named instance, empty for the default one
  QString Port;      // TCP port; "1433" unless the source names a port or an instance
};

// Reads "host", "host\instance", "host,port", "host:port" and "host\instance,port" (the port then
// wins over the instance). "." , "(local)" and an empty host mean this machine, so ".\SQLEXPRESS"
// is the local instance SQLEXPRESS. A colon counts as a port separator only when it is the only
// one, so IPv6 addresses stay whole.
TSqlServerAddress ParseSqlSource(const QString& source);
