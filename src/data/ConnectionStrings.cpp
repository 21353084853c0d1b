/*
 * Turns the four login settings into the system's OLE DB connection string, with each value quoted
 * by OLE DB's rules. It also offers ODBC quoting and a reader that splits a SQL Server data source
 * into host, instance and port. BuildAdoConnectionString passes every variable part through
 * QuoteOleDbValue; ParseSqlSource and QuoteOdbcValue stand on their own.
 */
#include "data/ConnectionStrings.h"

#include <QStringList>

namespace {

// An empty value has no edges, so "" stays bare in both formats.
bool HasEdgeBlanks(const QString& value) {
  return !value.isEmpty() && (value.front().isSpace() || value.back().isSpace());
}

QString ComputerName() {
  return qEnvironmentVariable("COMPUTERNAME");
}

}  // namespace

QString QuoteOleDbValue(const QString& value) {
  const bool hasDoubleQuote = value.contains(QLatin1Char('"'));
  const bool needsQuotes = hasDoubleQuote || value.contains(QLatin1Char(';')) ||
                           value.contains(QLatin1Char('\'')) || value.contains(QLatin1Char('{')) ||
                           value.contains(QLatin1Char('}')) || HasEdgeBlanks(value);
  if (!needsQuotes) return value;
  // The quote chosen is the one the value lacks, where possible: `a"b` has a double quote, so it
  // becomes 'a"b', and `it's` becomes "it's".
  const QChar quote = hasDoubleQuote ? QLatin1Char('\'') : QLatin1Char('"');
  QString quoted = value;
  // Only the chosen quote is doubled: `a'"b` picks the single quote and comes out as 'a''"b'.
  quoted.replace(quote, QString(2, quote));
  return quote + quoted + quote;
}

QString QuoteOdbcValue(const QString& value) {
  const bool needsBraces = value.contains(QLatin1Char(';')) || value.contains(QLatin1Char('{')) ||
                           value.contains(QLatin1Char('}')) || HasEdgeBlanks(value);
  if (!needsBraces) return value;
  QString escaped = value;
  // Only the closing brace ends a braced value, so only it is doubled: "a}b" becomes "{a}}b}".
  escaped.replace(QLatin1String("}"), QLatin1String("}}"));
  return QLatin1Char('{') + escaped + QLatin1Char('}');
}

QString BuildAdoConnectionString(const QString& ASource, const QString& ACatalog,
                                 const QString& AUser, const QString& APassword) {
  const QStringList attributes{
      QStringLiteral("Provider=SQLOLEDB.1"),
      QStringLiteral("Password=") + QuoteOleDbValue(APassword),
      QStringLiteral("Persist Security Info=True"),
      QStringLiteral("User ID=") + QuoteOleDbValue(AUser),
      QStringLiteral("Initial Catalog=") + QuoteOleDbValue(ACatalog),
      QStringLiteral("Data Source=") + QuoteOleDbValue(ASource),
      QStringLiteral("Use Procedure for Prepare=1"),
      QStringLiteral("Auto Translate=True"),
      QStringLiteral("Packet Size=4096"),
      QStringLiteral("Workstation ID=") +
          QuoteOleDbValue(ComputerName() + QStringLiteral("-Printing-Server")),
      QStringLiteral("Use Encryption for Data=False"),
      QStringLiteral("Tag with column collation when possible=False"),
  };
  // join puts ';' between attributes, and the last ';' closes the final one.
  return attributes.join(QLatin1Char(';')) + QLatin1Char(';');
}

TSqlServerAddress ParseSqlSource(const QString& source) {
  TSqlServerAddress address;
  QString host = source.trimmed();
  QString portPart;
  // "SRV01\SQLEXPRESS,1500" gives host SRV01, instance SQLEXPRESS and port part 1500; the port
  // then clears the instance below.
  const qsizetype backslash = host.indexOf(QLatin1Char('\\'));
  if (backslash >= 0) {
    address.Instance = host.mid(backslash + 1).trimmed();
    host = host.left(backslash).trimmed();
    const qsizetype comma = address.Instance.indexOf(QLatin1Char(','));
    if (comma >= 0) {
      portPart = address.Instance.mid(comma + 1).trimmed();
      address.Instance = address.Instance.left(comma).trimmed();
    }
  } else {
    qsizetype separator = host.lastIndexOf(QLatin1Char(','));
    if (separator < 0 && host.count(QLatin1Char(':')) == 1) {
      separator = host.indexOf(QLatin1Char(':'));
    }
    if (separator >= 0) {
      portPart = host.mid(separator + 1).trimmed();
      host = host.left(separator).trimmed();
    }
  }
  if (host.isEmpty() || host == QLatin1String(".") ||
      host.compare(QLatin1String("(local)"), Qt::CaseInsensitive) == 0) {
    host = QStringLiteral("127.0.0.1");
  }
  address.Host = host;
  if (!portPart.isEmpty()) {
    // A port pins the server; the instance would only be looked up to find that port.
    address.Port = portPart;
    address.Instance.clear();
  } else if (address.Instance.isEmpty()) {
    address.Port = QStringLiteral("1433");
  }
  return address;
}
