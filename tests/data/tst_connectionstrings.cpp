// The OLE DB and ODBC connection strings built from the database login, and the reading of a
// data source. Values that hold the formats' special characters must come back whole when the
// string is read the way the format defines, so no setting can add or change an attribute.
#include <QtTest>

#include "data/AdoConnection.h"
#include "data/ConnectionStrings.h"

namespace {

using TAttributes = QList<QPair<QString, QString>>;

// Reads an OLE DB connection string: "name=value;" pairs, a value optionally in double or single
// quotes with the quote doubled inside; blanks around a bare value do not count.
TAttributes ParseOleDb(const QString& text) {
  TAttributes attributes;
  qsizetype i = 0;
  while (i < text.size()) {
    // The name runs up to the next '=' and is trimmed, so blanks around a name are dropped. Once
    // no '=' is left, any remaining text is ignored and the loop ends.
    const qsizetype equals = text.indexOf(QLatin1Char('='), i);
    if (equals < 0) break;
    const QString name = text.mid(i, equals - i).trimmed();
    i = equals + 1;
    QString value;
    // first is a null QChar when '=' is the last character, so a trailing "name=" takes the bare
    // path and yields an empty value.
    const QChar first = i < text.size() ? text.at(i) : QChar();
    if (first == QLatin1Char('"') || first == QLatin1Char('\'')) {
      ++i;
      while (i < text.size()) {
        if (text.at(i) == first) {
          // A doubled quote of the opening kind stands for one literal quote. For 'it''s' the loop
          // appends i and t, then one quote for the pair, then s, giving it's.
          if (i + 1 < text.size() && text.at(i + 1) == first) {
            value += first;
            i += 2;
            continue;
          }
          // A single closing quote ends the value. Whatever follows it up to the next ';' is
          // skipped, so text after the closing quote can never start a new name.
          ++i;
          break;
        }
        value += text.at(i++);
      }
      const qsizetype end = text.indexOf(QLatin1Char(';'), i);
      i = end < 0 ? text.size() : end + 1;
    } else {
      const qsizetype end = text.indexOf(QLatin1Char(';'), i);
      // A bare value is trimmed, so "  padded  " written bare would come back as "padded". The
      // edge-blanks row can only pass if the builder quotes such values.
      value = text.mid(i, (end < 0 ? text.size() : end) - i).trimmed();
      i = end < 0 ? text.size() : end + 1;
    }
    attributes.append({name, value});
  }
  return attributes;
}

// Reads an ODBC connection string: "name=value;" pairs, a value optionally in braces with "}"
// doubled inside.
TAttributes ParseOdbc(const QString& text) {
  TAttributes attributes;
  qsizetype i = 0;
  while (i < text.size()) {
    const qsizetype equals = text.indexOf(QLatin1Char('='), i);
    if (equals < 0) break;
    // Unlike the OLE DB reader, the name is not trimmed, so a stray blank before a name becomes
    // part of it and makes the name comparison fail.
    const QString name = text.mid(i, equals - i);
    i = equals + 1;
    QString value;
    if (i < text.size() && text.at(i) == QLatin1Char('{')) {
      ++i;
      while (i < text.size()) {
        if (text.at(i) == QLatin1Char('}')) {
          // Inside braces, "}}" stands for one '}'. For example, {a}}b} reads back as a}b, and the
          // single '}' after b closes the value.
          if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('}')) {
            value += QLatin1Char('}');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        value += text.at(i++);
      }
      // Only a ';' right after the closing brace is consumed. Any other character there would be
      // read as the start of the next name.
      if (i < text.size() && text.at(i) == QLatin1Char(';')) ++i;
    } else {
      const qsizetype end = text.indexOf(QLatin1Char(';'), i);
      // A bare ODBC value is neither trimmed nor unescaped, so any ';' in it would split the value
      // into a further attribute.
      value = text.mid(i, (end < 0 ? text.size() : end) - i);
      i = end < 0 ? text.size() : end + 1;
    }
    attributes.append({name, value});
  }
  return attributes;
}

// Keeps order and duplicates, so comparing against the full expected list catches an injected,
// repeated or reordered attribute.
QStringList Names(const TAttributes& attributes) {
  QStringList names;
  for (const auto& attribute : attributes) names << attribute.first;
  return names;
}

// Returns the first match only. An absent name gives a sentinel that none of the tested values
// equals, which keeps it apart from an empty value.
QString ValueOf(const TAttributes& attributes, const QString& name) {
  for (const auto& attribute : attributes) {
    if (attribute.first == name) return attribute.second;
  }
  return QStringLiteral("<missing>");
}

// Sets an environment variable, or removes it when value is null, for the object's scope. The
// destructor puts back the earlier state: the old bytes if the variable existed, otherwise it
// removes the variable again.
class TEnvironmentVariable {
 public:
  TEnvironmentVariable(const char* name, const QByteArray* value) : FName(name) {
    FWasSet = qEnvironmentVariableIsSet(name);
    FOld = qgetenv(name);
    if (value) {
      qputenv(name, *value);
    } else {
      qunsetenv(name);
    }
  }
  ~TEnvironmentVariable() {
    if (FWasSet) {
      qputenv(FName, FOld);
    } else {
      qunsetenv(FName);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* FName;
  // Kept apart from FOld because qgetenv returns empty bytes both for an unset variable and for
  // one set to empty.
  bool FWasSet;
  QByteArray FOld;
};

}  // namespace

class TConnectionStringsTest : public QObject {
  Q_OBJECT

 private slots:
  // Pins the exact text: the attribute order, the ';' after every attribute, and a Workstation ID
  // made of the COMPUTERNAME value plus "-Printing-Server". The '$' characters need no escaping,
  // so the password is expected bare.
  void adoStringHasTheSuiteFormat() {
    const QByteArray computer("POS-01");
    TEnvironmentVariable set("COMPUTERNAME", &computer);
    QCOMPARE(BuildAdoConnectionString(QStringLiteral("SRV01\\SQLEXPRESS"),
                                      QStringLiteral("MarjolaLocal"), QStringLiteral("sa"),
                                      QStringLiteral("Pa$$w0rd")),
             QStringLiteral(
                 "Provider=SQLOLEDB.1;Password=Pa$$w0rd;Persist Security Info=True;User ID=sa;"
                 "Initial Catalog=MarjolaLocal;Data Source=SRV01\\SQLEXPRESS;"
                 "Use Procedure for Prepare=1;Auto Translate=True;Packet Size=4096;"
                 "Workstation ID=POS-01-Printing-Server;Use Encryption for Data=False;"
                 "Tag with column collation when possible=False;"));
  }

  // With COMPUTERNAME removed, the workstation prefix is empty. An empty password must still
  // appear as an attribute, because a missing one would come back as the sentinel.
  void adoWorkstationWithoutComputerName() {
    TEnvironmentVariable unset("COMPUTERNAME", nullptr);
    const TAttributes attributes = ParseOleDb(BuildAdoConnectionString(
        QStringLiteral("127.0.0.1"), QStringLiteral("C"), QStringLiteral("sa"), QString()));
    QCOMPARE(ValueOf(attributes, QStringLiteral("Workstation ID")),
             QStringLiteral("-Printing-Server"));
    QCOMPARE(ValueOf(attributes, QStringLiteral("Password")), QString());
  }

  // Each row aims at one escape rule: ';' and quotes for OLE DB, braces for ODBC, edge blanks that
  // bare OLE DB trimming would lose, a leading quote that a reader would take as an opening quote,
  // and a plain value as a control.
  void hostileValuesStayInTheirAttribute_data() {
    QTest::addColumn<QString>("value");
    QTest::newRow("semicolon") << QStringLiteral("x;Data Source=evil");
    QTest::newRow("double quote") << QStringLiteral("say \"hi\";Provider=evil");
    QTest::newRow("both quotes") << QStringLiteral("it's \"both\";x=y");
    QTest::newRow("braces") << QStringLiteral("}{;PWD={evil}}");
    QTest::newRow("edge blanks") << QStringLiteral("  padded  ");
    QTest::newRow("leading quote") << QStringLiteral("'quoted'");
    QTest::newRow("plain") << QStringLiteral("Plain-Pass_1");
  }
  void hostileValuesStayInTheirAttribute() {
    QFETCH(QString, value);
    // The computer name itself carries ";Provider=", so the workstation value has to be escaped as
    // well.
    const QByteArray computer("POS;Provider=evil");
    TEnvironmentVariable set("COMPUTERNAME", &computer);
    const QStringList oleDbNames{QStringLiteral("Provider"),
                                 QStringLiteral("Password"),
                                 QStringLiteral("Persist Security Info"),
                                 QStringLiteral("User ID"),
                                 QStringLiteral("Initial Catalog"),
                                 QStringLiteral("Data Source"),
                                 QStringLiteral("Use Procedure for Prepare"),
                                 QStringLiteral("Auto Translate"),
                                 QStringLiteral("Packet Size"),
                                 QStringLiteral("Workstation ID"),
                                 QStringLiteral("Use Encryption for Data"),
                                 QStringLiteral("Tag with column collation when possible")};
    // The same value is passed as source, catalog, user and password, matching the argument order
    // shown in the exact-format test.
    const TAttributes ole = ParseOleDb(BuildAdoConnectionString(value, value, value, value));
    // An escape failure such as "Data Source=evil" splitting off would show up here as an extra or
    // misplaced name.
    QCOMPARE(Names(ole), oleDbNames);
    for (const char* name : {"Password", "User ID", "Initial Catalog", "Data Source"}) {
      QCOMPARE(ValueOf(ole, QLatin1String(name)), value);
    }
    QCOMPARE(ValueOf(ole, QStringLiteral("Workstation ID")),
             QStringLiteral("POS;Provider=evil-Printing-Server"));

    // Source stays a plain host, so only Database, UID and PWD carry the hostile value. The
    // FreeTDS driver brings Port, TDS_Version and ClientCharset into the expected list.
    TDbTarget target;
    target.Driver = QStringLiteral("FreeTDS");
    target.Source = QStringLiteral("SRV01");
    target.Catalog = value;
    target.UserName = value;
    target.Password = value;
    const TAttributes odbc = ParseOdbc(BuildOdbcConnectionString(target));
    QCOMPARE(Names(odbc), QStringList({"Driver", "Server", "Port", "Database", "UID", "PWD",
                                       "TDS_Version", "ClientCharset"}));
    for (const char* name : {"Database", "UID", "PWD"})
      QCOMPARE(ValueOf(odbc, QLatin1String(name)), value);
  }

  void ordinaryValuesStayBare() {
    // psqlODBC takes braces in UID literally, so plain values must not get them.
    TDbTarget target;
    target.Driver = QStringLiteral("PostgreSQL Unicode");
    target.Source = QStringLiteral("127.0.0.42,1433");
    target.Catalog = QStringLiteral("t_1");
    target.UserName = QStringLiteral("marjola user");
    target.Password = QStringLiteral("p@ss=word");
    QCOMPARE(BuildOdbcConnectionString(target),
             QStringLiteral("Driver={PostgreSQL Unicode};Server=127.0.0.42;Port=1433;Database=t_1;"
                            "UID=marjola user;PWD=p@ss=word;ClientCharset=UTF-8;CommLog=0;"));
  }

  void sourceMapsOntoServerInstanceAndPort_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("port");
    QTest::newRow("host") << "SRV01"
                          << "SRV01"
                          << "1433";
    QTest::newRow("address") << " 192.168.1.20 "
                             << "192.168.1.20"
                             << "1433";
    QTest::newRow("named instance") << "SRV01\\SQLEXPRESS"
                                    << "SRV01\\SQLEXPRESS"
                                    << "";
    QTest::newRow("comma port") << "10.0.0.5,1500"
                                << "10.0.0.5"
                                << "1500";
    QTest::newRow("colon port") << "10.0.0.5:1500"
                                << "10.0.0.5"
                                << "1500";
    QTest::newRow("instance and port") << "SRV01\\SQLEXPRESS,1600"
                                       << "SRV01"
                                       << "1600";
    QTest::newRow("this machine") << "."
                                  << "127.0.0.1"
                                  << "1433";
    QTest::newRow("local instance") << ".\\SQLEXPRESS"
                                    << "127.0.0.1\\SQLEXPRESS"
                                    << "";
    QTest::newRow("(local)") << "(local)"
                             << "127.0.0.1"
                             << "1433";
    QTest::newRow("empty") << ""
                           << "127.0.0.1"
                           << "1433";
    QTest::newRow("ipv6 stays whole") << "fe80::1"
                                      << "fe80::1"
                                      << "1433";
  }
  void sourceMapsOntoServerInstanceAndPort() {
    QFETCH(QString, source);
    QFETCH(QString, server);
    QFETCH(QString, port);
    TDbTarget target;
    target.Source = source;
    target.Catalog = QStringLiteral("MarjolaLocal");
    target.UserName = QStringLiteral("sa");
    target.Password = QStringLiteral("pw");
    // Driver is never set on this target, yet FreeTDS and its TDS_Version are expected. The Port
    // attribute is expected only when the row gives a port.
    const QString expected =
        QStringLiteral("Driver={FreeTDS};Server=") + server +
        (port.isEmpty() ? QString() : QStringLiteral(";Port=") + port) +
        QStringLiteral(";Database=MarjolaLocal;UID=sa;PWD=pw;TDS_Version=7.4;ClientCharset=UTF-8;");
    QCOMPARE(BuildOdbcConnectionString(target), expected);
  }
};

QTEST_GUILESS_MAIN(TConnectionStringsTest)
#include "tst_connectionstrings.moc"
