// The settings file that stands in for the registry: what it keeps, what it never creates, and
// that it loses nothing, neither lines it cannot read nor values written by another process.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QtTest>

#include <QProcess>
#include <QTemporaryDir>

#include "data/Registry.h"
#include "data/SettingsStore.h"

namespace {

// Key path shared by several tests; the section headers written by hand in handWrittenFileReads
// and unreadableLinesSurviveRewrites spell out the same path, so changing this string means
// changing those headers too.
const QString KDatabase =
    QStringLiteral("\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Database");

// Returns an empty array when the file cannot be opened, so a missing file compares equal to an
// empty one; tests use it to check the exact bytes on disk.
QByteArray ReadAll(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

// Masking with 07777 drops the file-type bits from st_mode and keeps the permission, setuid,
// setgid and sticky bits. For example, a regular file with mode 0100600 gives 0600. A failed stat
// gives -1, which can never equal an expected mode.
int ModeBits(const QString& path) {
  struct stat info {};
  if (::stat(QFile::encodeName(path).constData(), &info) != 0) return -1;
  return int(info.st_mode & 07777);
}

// Truncate replaces whatever an earlier row or test left in the file. A failing QVERIFY here
// returns only from this helper, but QTest has already recorded the failure.
void WriteAll(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
}

// The child side of the two-process test: many single-value writes into its own key.
int RunWriter(const QString& file, const QString& name, int count) {
  // Each writer process opens its own store on the shared file, so the only thing coordinating the
  // two writers is what the store does on disk.
  TSettingsStore store(file);
  TRegistry registry(store);
  // Exit code 2 makes the parent's exitCode comparison fail when the key cannot be created.
  if (!registry.OpenKey(QStringLiteral("\\Test\\") + name, true)) return 2;
  for (int i = 0; i < count; ++i) {
    // Writes V0 to V(count-1), each holding name and index; for name First and i = 3 that is V3 =
    // "First-3". Each call is a separate write, so the two processes' saves interleave.
    registry.WriteString(QStringLiteral("V%1").arg(i), QStringLiteral("%1-%2").arg(name).arg(i));
  }
  return 0;
}

}  // namespace

// QTest runs the private slots in declaration order; a slot whose name ends in _data supplies the
// rows for the slot of the same name, and init runs before each row.
class TSettingsStoreTest : public QObject {
  Q_OBJECT

 private:
  // One temporary directory lives as long as the test object and is removed with it; every test
  // function gets its own file inside it.
  QTemporaryDir FDir;
  QString FFile;

 private slots:
  void init() {
    // The file name carries the test function's name, so functions never see each other's files.
    // Rows of one data-driven function share a file, so a row can find what an earlier row left
    // behind.
    FFile = FDir.filePath(QStringLiteral("settings-%1.ini").arg(QTest::currentTestFunction()));
  }

  // Each row is a value that a line-based key=value format could misread: blanks at the edges,
  // backslashes that look like escapes, raw line breaks, text that looks like a section header, =
  // and ; inside the value, and non-Latin text.
  void valuesComeBackVerbatim_data() {
    QTest::addColumn<QString>("value");
    QTest::newRow("plain") << QStringLiteral("MarjolaLocal");
    QTest::newRow("empty") << QString();
    QTest::newRow("edge blanks") << QStringLiteral("  pass word  ");
    QTest::newRow("only blanks") << QStringLiteral("   ");
    QTest::newRow("instance") << QStringLiteral(".\\SQLEXPRESS");
    QTest::newRow("escape lookalikes") << QStringLiteral("C:\\new\\rates\\\\x\\");
    QTest::newRow("line breaks") << QStringLiteral("one\r\ntwo\nthree\r");
    // If line breaks were written raw, this value would start a new section with its own Source
    // entry.
    QTest::newRow("section lookalike") << QStringLiteral("\n[\\Software]\nSource=evil");
    QTest::newRow("equals and semicolons") << QStringLiteral("a=b;c=d");
    QTest::newRow("non-latin") << QStringLiteral("مطبخ ساخن ☕");
  }
  // The inner block destroys the first store before the second one is built, so the reads come
  // from disk rather than from memory. Writing Catalog after Password shows the value does not run
  // into the line that follows it.
  void valuesComeBackVerbatim() {
    QFETCH(QString, value);
    {
      TSettingsStore store(FFile);
      TRegistry registry(store);
      QVERIFY(registry.OpenKey(KDatabase, true));
      registry.WriteString(QStringLiteral("Password"), value);
      registry.WriteString(QStringLiteral("Catalog"), QStringLiteral("after"));
    }
    TSettingsStore store(FFile);
    TRegistry registry(store);
    QVERIFY(registry.OpenKeyReadOnly(KDatabase));
    QCOMPARE(registry.ReadString(QStringLiteral("Password")), value);
    QCOMPARE(registry.ReadString(QStringLiteral("Catalog")), QStringLiteral("after"));
    // Exactly two names, even though rows share one file, because every row writes the same two
    // names. A third name would mean the value's text was parsed as an entry, as the section
    // lookalike row would cause.
    QCOMPARE(registry.ValueNames().size(), 2);
  }

  // Lines typed by hand show how stored text is unescaped: a doubled backslash becomes one, \r and
  // \n become CR and LF, and a backslash that starts no known escape, or ends the line, stays as
  // it is.
  void handWrittenFileReads_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("expected");
    QTest::newRow("instance") << QByteArray("Source=.\\SQLEXPRESS")
                              << QStringLiteral(".\\SQLEXPRESS");
    QTest::newRow("doubled backslash") << QByteArray("Source=a\\\\b") << QStringLiteral("a\\b");
    QTest::newRow("line breaks") << QByteArray("Source=x\\r\\ny") << QStringLiteral("x\r\ny");
    QTest::newRow("blanks kept") << QByteArray("Source=  x  ") << QStringLiteral("  x  ");
    // Only the first = splits the line: "Source==a=b" gives the name Source and the value "=a=b".
    QTest::newRow("first equals splits") << QByteArray("Source==a=b") << QStringLiteral("=a=b");
    QTest::newRow("trailing backslash") << QByteArray("Source=x\\") << QStringLiteral("x\\");
    // A CR before the line end is dropped, so a file saved with CR LF line ends reads the same as
    // one with LF.
    QTest::newRow("CR LF line end") << QByteArray("Source=x\r") << QStringLiteral("x");
    QTest::newRow("name case") << QByteArray("SOURCE=y") << QStringLiteral("y");
  }
  void handWrittenFileReads() {
    QFETCH(QByteArray, line);
    QFETCH(QString, expected);
    // The header here must match KDatabase character for character; only the lookup below changes
    // case.
    WriteAll(FFile, "[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Database]\n" +
                        line + '\n');
    TSettingsStore store(FFile);
    TRegistry registry(store);
    // The key is opened with its path in upper case, so key paths are matched without regard to
    // case, as value names are.
    QVERIFY(registry.OpenKeyReadOnly(KDatabase.toUpper()));
    QCOMPARE(registry.ReadString(QStringLiteral("Source")), expected);
  }

  // Blanks, a tab and a CR after the closing bracket must not stop a line from being read as a
  // section header.
  void sectionLinesWithTrailingBlanks_data() {
    QTest::addColumn<QByteArray>("header");
    QTest::newRow("blank") << QByteArray("[\\Software\\Other\\Database] ");
    QTest::newRow("tab and CR") << QByteArray("[\\Software\\Other\\Database]\t\r");
    QTest::newRow("several blanks") << QByteArray("[\\Software\\Other\\Database]   ");
  }
  void sectionLinesWithTrailingBlanks() {
    QFETCH(QByteArray, header);
    // A Source under the parent key comes first. If the header were misread, SRV02 would be taken
    // as a second Source of \Software\Other, and both checks below would fail.
    WriteAll(FFile, "[\\Software\\Other]\nSource=above\n" + header + "\nSource=SRV02\n");
    TSettingsStore store(FFile);
    TRegistry registry(store);
    QVERIFY(registry.OpenKeyReadOnly(QStringLiteral("\\Software\\Other\\Database")));
    QCOMPARE(registry.ReadString(QStringLiteral("Source")), QStringLiteral("SRV02"));
    QVERIFY(registry.OpenKeyReadOnly(QStringLiteral("\\Software\\Other")));
    QCOMPARE(registry.ReadString(QStringLiteral("Source")), QStringLiteral("above"));
  }

  // Values below a section line that cannot be read never pass for values of the key above it,
  // and values written to that key later are not lost below it.
  void valuesBelowABrokenSectionLineBelongToNoKey() {
    // The missing closing bracket makes this header unreadable.
    const QByteArray broken = "[\\Software\\Other\\Database";
    WriteAll(FFile, "[\\Software\\Other]\nSource=above\n" + broken + "\nCatalog=lost\n");
    TSettingsStore store(FFile);
    QStringList reports;
    store.SetReportHandler([&reports](const QString& message) { reports << message; });
    TRegistry registry(store);
    QVERIFY(registry.OpenKey(QStringLiteral("\\Software\\Other"), false));
    QCOMPARE(registry.ValueNames(), QStringList{QStringLiteral("Source")});
    // The file has two lines that belong to no key, the broken header and the value under it, and
    // two reports are expected.
    QCOMPARE(reports.size(), 2);

    // The new value must be placed under \Software\Other's readable lines. If it landed after the
    // broken header, the reread below would treat it as an orphan and not find it.
    registry.WriteString(QStringLiteral("Catalog"), QStringLiteral("written"));
    registry.CloseKey();
    TSettingsStore again(FFile);
    TRegistry reread(again);
    QVERIFY(reread.OpenKeyReadOnly(QStringLiteral("\\Software\\Other")));
    QCOMPARE(reread.ReadString(QStringLiteral("Catalog")), QStringLiteral("written"));
    // Both unreadable lines are kept byte for byte through the save.
    const QList<QByteArray> lines = ReadAll(FFile).split('\n');
    QVERIFY(lines.contains(broken));
    QVERIFY(lines.contains("Catalog=lost"));
  }

  // Values are found through an index made when the file is read: it must follow every change,
  // a value added above lines that move down included, and match names without regard to case.
  void lookupsFollowEveryChange() {
    const QString key = QStringLiteral("\\K");
    const QString sub = QStringLiteral("\\K\\Sub");
    // A document parsed straight from text, without a file. \K holds Grill twice with different
    // case, \K\Broken lacks its closing bracket so Orphan belongs to no key, and \Other comes
    // after it.
    TSettingsDocument document = TSettingsDocument::Parse(
        "[\\K]\nGrill=a\ngrill=second\n\n[\\K\\Sub]\nBar=b\n[\\K\\Broken\nOrphan=x\n\n"
        "[\\Other]\nX=1\n");
    // The lookup ignores case, and of the two spellings the first line, Grill=a, is the one that
    // counts.
    QCOMPARE(document.Value(key, QStringLiteral("GRILL")), QStringLiteral("a"));
    // Orphan sits below the broken header, not in \K\Sub, even though \K\Sub is the last readable
    // section above it.
    QCOMPARE(document.Value(sub, QStringLiteral("Orphan")), std::nullopt);

    // Goes above the unreadable section line, which moves down with the line below it.
    document.SetValue(sub, QStringLiteral("Pastry"), QStringLiteral("p"));
    // This replaces the value of the existing Grill line. ValueNames still reports the original
    // spelling Grill, and the repeated grill line is never counted as a name.
    document.SetValue(key, QStringLiteral("gRiLl"), QStringLiteral("c"));
    // A key that does not exist yet is created by the write.
    document.SetValue(QStringLiteral("\\New"), QStringLiteral("Fryer"), QStringLiteral("f"));
    // The same checks run on the edited document and on a reparse of its serialized text, so the
    // index and the saved text must agree.
    const auto check = [&](const TSettingsDocument& doc) {
      QCOMPARE(doc.Value(sub, QStringLiteral("pastry")), QStringLiteral("p"));
      QCOMPARE(doc.Value(sub, QStringLiteral("BAR")), QStringLiteral("b"));
      QCOMPARE(doc.Value(sub, QStringLiteral("Orphan")), std::nullopt);
      QCOMPARE(doc.Value(key, QStringLiteral("Grill")), QStringLiteral("c"));
      QCOMPARE(doc.ValueNames(key), QStringList{QStringLiteral("Grill")});
      QCOMPARE(doc.Value(QStringLiteral("\\new"), QStringLiteral("FRYER")), QStringLiteral("f"));
      QCOMPARE(doc.Value(QStringLiteral("\\Other"), QStringLiteral("x")), QStringLiteral("1"));
    };
    check(document);
    // As saved and read again.
    check(TSettingsDocument::Parse(document.Serialize()));

    // Removing \K\Sub removes lines above \Other; the later lookup of X proves the index moved
    // with the lines that remain.
    QVERIFY(document.DeleteKey(sub));
    QCOMPARE(document.Value(sub, QStringLiteral("Bar")), std::nullopt);
    QCOMPARE(document.Value(QStringLiteral("\\Other"), QStringLiteral("X")), QStringLiteral("1"));
    // The key can be written again after it is deleted.
    document.SetValue(sub, QStringLiteral("Bar"), QStringLiteral("again"));
    QCOMPARE(document.Value(sub, QStringLiteral("bar")), QStringLiteral("again"));
  }

  // Expected messages come from strerror, so they match the system's own wording. An empty problem
  // means the file counts as readable or simply absent; that includes a path below a regular file.
  void readProblemNamesWhyAFileCannotBeRead_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("problem");
    QTest::newRow("missing") << QStringLiteral("missing.ini") << QString();
    QTest::newRow("readable") << QStringLiteral("readable.ini") << QString();
    QTest::newRow("below a file") << QStringLiteral("readable.ini/settings.ini") << QString();
    QTest::newRow("folder") << QStringLiteral("folder.ini")
                            << QString::fromLocal8Bit(strerror(EISDIR));
    QTest::newRow("no permission")
        << QStringLiteral("locked.ini") << QString::fromLocal8Bit(strerror(EACCES));
    QTest::newRow("folder not searchable")
        << QStringLiteral("closed/settings.ini") << QString::fromLocal8Bit(strerror(EACCES));
    // The kernel answers reads at the start of a process's memory with an I/O error.
    QTest::newRow("input/output error")
        << QStringLiteral("/proc/self/mem") << QString::fromLocal8Bit(strerror(EIO));
  }
  void readProblemNamesWhyAFileCannotBeRead() {
    QFETCH(QString, path);
    QFETCH(QString, problem);
    // Root ignores permission bits, so both permission rows would wrongly succeed.
    if (path.startsWith(QLatin1String("lock")) || path.startsWith(QLatin1String("closed"))) {
      if (::geteuid() == 0) QSKIP("root reads every file whatever its permissions");
    }
    // Each row builds its own directory, because the permissions it changes would otherwise affect
    // the other rows.
    QTemporaryDir dir;
    WriteAll(dir.filePath(QStringLiteral("readable.ini")), "[\\A]\nx=1\n");
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder.ini")));
    WriteAll(dir.filePath(QStringLiteral("locked.ini")), "[\\A]\nx=1\n");
    QVERIFY(QFile::setPermissions(dir.filePath(QStringLiteral("locked.ini")), {}));
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("closed")));
    WriteAll(dir.filePath(QStringLiteral("closed/settings.ini")), "[\\A]\nx=1\n");
    // With no permissions the closed directory cannot be searched, so its file cannot be reached
    // even though the file itself is readable.
    QVERIFY(QFile::setPermissions(dir.filePath(QStringLiteral("closed")), {}));
    // Restores search permission so the temporary directory can delete closed and its contents.
    // The guard is declared after dir, so it is destroyed, and runs, first.
    const auto reopen = qScopeGuard([&dir] {
      QFile::setPermissions(dir.filePath(QStringLiteral("closed")), QFileDevice::ReadOwner |
                                                                        QFileDevice::WriteOwner |
                                                                        QFileDevice::ExeOwner);
    });

    // Relative row paths resolve inside dir; QDir::filePath returns the absolute /proc path
    // unchanged.
    TSettingsStore store(QDir(dir.path()).filePath(path));
    QCOMPARE(store.ReadProblem(), problem);
    // Load returns a value exactly when no problem is reported.
    QCOMPARE(store.Load().has_value(), problem.isEmpty());
  }

  // With no file on disk, neither a read-only open nor an open without create may create it.
  void readOnlyOpensNeverCreate() {
    TSettingsStore store(FFile);
    TRegistry registry(store);
    QVERIFY(!registry.OpenKeyReadOnly(KDatabase));
    QVERIFY(!registry.KeyExists(KDatabase));
    QVERIFY(!QFile::exists(FFile));
    QVERIFY(!registry.OpenKey(KDatabase, false));
    QVERIFY(!QFile::exists(FFile));

    const QByteArray other = "[\\Software\\Other]\nx=1\n";
    // Once the file exists without the requested key, a failed read-only open leaves no current
    // key: reads return an empty string, and the file's bytes are untouched.
    WriteAll(FFile, other);
    QVERIFY(!registry.OpenKeyReadOnly(KDatabase));
    QCOMPARE(registry.ReadString(QStringLiteral("Source")), QString());
    QVERIFY(!registry.ValueExists(QStringLiteral("Source")));
    QCOMPARE(ReadAll(FFile), other);
  }

  // The first open with create writes the file with mode 0600.
  void writeOpensCreateKeyAndParents() {
    TSettingsStore store(FFile);
    TRegistry registry(store);
    QVERIFY(registry.OpenKey(KDatabase, true));
    registry.CloseKey();
    QVERIFY(QFile::exists(FFile));
    QCOMPARE(ModeBits(FFile), 0600);

    // An empty key exists on its own, and so do its parents.
    QVERIFY(registry.OpenKeyReadOnly(KDatabase));
    QVERIFY(registry.ValueNames().isEmpty());
    // Parents exist implicitly. A path that stops partway through a component is no parent, so key
    // paths compare whole components, not string prefixes.
    QVERIFY(registry.KeyExists(QStringLiteral("\\Software\\Kelvane Solutions")));
    QVERIFY(!registry.KeyExists(QStringLiteral("\\Software\\Kelvane")));

    QVERIFY(registry.OpenKey(KDatabase, false));
    // An empty string still counts as a value that exists.
    registry.WriteString(QStringLiteral("Password"), QString());
    QVERIFY(registry.ValueExists(QStringLiteral("Password")));
    QVERIFY(!registry.ValueExists(QStringLiteral("Source")));

    // Deleting a parent removes its subkeys as well; deleting the now missing key returns false.
    QVERIFY(registry.DeleteKey(QStringLiteral("\\Software\\Kelvane Solutions")));
    QVERIFY(!registry.KeyExists(KDatabase));
    QVERIFY(!registry.DeleteKey(KDatabase));
  }

  // The file starts with mode 0604. Together with the 0640 case below, this shows a save removes
  // read permission for others but keeps group permission.
  void savesTightenPermissions() {
    WriteAll(FFile, "[\\A]\nx=1\n");
    QFile::setPermissions(
        FFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
    TSettingsStore store(FFile);
    TRegistry registry(store);
    QVERIFY(registry.OpenKey(QStringLiteral("\\A"), false));
    registry.WriteString(QStringLiteral("Password"), QStringLiteral("secret"));
    QCOMPARE(ModeBits(FFile), 0600);
  }

  // Writes throw in three cases: with no open key, with a key opened read-only, and with a value
  // name containing =.
  void writingWithoutAWritableKeyRaises() {
    TSettingsStore store(FFile);
    TRegistry registry(store);
    QVERIFY_THROWS_EXCEPTION(ERegistryError,
                             registry.WriteString(QStringLiteral("x"), QStringLiteral("1")));
    QVERIFY(registry.OpenKey(QStringLiteral("\\A"), true));
    registry.CloseKey();
    QVERIFY(registry.OpenKeyReadOnly(QStringLiteral("\\A")));
    QVERIFY_THROWS_EXCEPTION(ERegistryError,
                             registry.WriteString(QStringLiteral("x"), QStringLiteral("1")));
    QVERIFY(registry.OpenKey(QStringLiteral("\\A"), false));
    QVERIFY_THROWS_EXCEPTION(ERegistryError,
                             registry.WriteString(QStringLiteral("a=b"), QStringLiteral("1")));
  }

  void unreadableLinesSurviveRewrites() {
    const QByteArray junkBefore = "garbage before any key";
    const QByteArray noEquals = "this line has no equals sign secret-fragment";
    // A value whose bytes are not valid UTF-8.
    const QByteArray notUtf8 = "Name=\xff\xfe broken";
    // A second Source line; the first one, Source=first, is the value that is read.
    const QByteArray duplicate = "Source=second";
    // Comments are kept too, but they are no values and nothing to report.
    const QByteArray comment = "# The example's comment";
    const QByteArray commentedValue = "  ;Catalog=Commented";
    WriteAll(FFile,
             comment + "\n" + junkBefore +
                 "\n[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Database]\n"
                 "Source=first\n" +
                 commentedValue + "\n" + noEquals + "\n" + notUtf8 + "\n" + duplicate + "\r\n");
    TSettingsStore store(FFile);
    QStringList reports;
    store.SetReportHandler([&reports](const QString& message) { reports << message; });
    TRegistry registry(store);
    QVERIFY(registry.OpenKeyReadOnly(KDatabase));
    QCOMPARE(registry.ReadString(QStringLiteral("Source")), QStringLiteral("first"));
    QCOMPARE(registry.ValueNames(), QStringList{QStringLiteral("Source")});
    QVERIFY(registry.OpenKey(KDatabase, false));
    registry.WriteString(QStringLiteral("Catalog"), QStringLiteral("Main"));
    // This replaces the first Source line; the duplicate line stays as it was.
    registry.WriteString(QStringLiteral("Source"), QStringLiteral("SRV02"));
    QVERIFY(registry.OpenKeyReadOnly(KDatabase));

    const QByteArray saved = ReadAll(FFile);
    for (const QByteArray& line :
         {comment, junkBefore, commentedValue, noEquals, notUtf8, duplicate + "\r"}) {
      QVERIFY2(saved.split('\n').contains(line), line.constData());
    }
    QCOMPARE(registry.ReadString(QStringLiteral("Source")), QStringLiteral("SRV02"));
    QCOMPARE(registry.ReadString(QStringLiteral("Catalog")), QStringLiteral("Main"));

    // Each line is reported once however often the file is read, and never with its text.
    QCOMPARE(reports.size(), 4);
    QVERIFY(!reports.join(QLatin1Char('\n')).contains(QStringLiteral("secret-fragment")));

    // Deleting the key keeps its unreadable lines in the file.
    QVERIFY(registry.DeleteKey(KDatabase));
    QVERIFY(ReadAll(FFile).split('\n').contains(noEquals));
  }

  void unreadableLinesAreReportedWithTheirReasonThenCounted() {
    QByteArray text = "[\\A]\nName=first\nname=second\n";
    for (int i = 0; i < 20; ++i) text += "junk line " + QByteArray::number(i) + "\n";
    WriteAll(FFile, text);
    TSettingsStore store(FFile);
    QStringList reports;
    store.SetReportHandler([&reports](const QString& message) { reports << message; });
    QVERIFY(store.Load());
    // A second Load of the unchanged file must not add reports, which the count below relies on.
    QVERIFY(store.Load());  // an unchanged file is neither parsed nor reported again
    QCOMPARE(reports.size(), TSettingsStore::KReportedLines + 1);
    QVERIFY2(reports.first().contains(QStringLiteral("line 3 cannot be read (the value \"name\" of "
                                                     "key \\A is given again (first on line 2")),
             qPrintable(reports.first()));
    QVERIFY2(reports.at(1).contains(QStringLiteral("line 4 cannot be read (it has no \"=\"")),
             qPrintable(reports.at(1)));
    QVERIFY2(reports.last().endsWith(QStringLiteral(": 16 more lines cannot be read; they are "
                                                    "kept as they stand")),
             qPrintable(reports.last()));
  }

  void aFileOfMoreThanOneMegabyteIsRefusedUnread() {
    // The file is the 5-byte header plus 2 MiB of x, which is 2*1024*1024 + 5 bytes in all.
    WriteAll(FFile, "[\\A]\n" + QByteArray(2 * 1024 * 1024, 'x'));
    TSettingsStore store(FFile);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!store.Load());
    QVERIFY2(store.ReadProblem().contains(QStringLiteral("larger than 1 MB")),
             qPrintable(store.ReadProblem()));
    // Under a second shows the file is refused by its size, without being parsed.
    QVERIFY(timer.elapsed() < 1000);
    // Never overwritten either.
    TRegistry registry(store);
    // Even an open with create fails. The unchanged size proves the file was not rewritten.
    QVERIFY(!registry.OpenKey(QStringLiteral("\\A"), true));
    QCOMPARE(QFileInfo(FFile).size(), 2 * 1024 * 1024 + 5);
  }

  // An administrator's file keeps its comments, blank lines, group and group permission when the
  // program saves a value, and no lock file is left beside it.
  void savesKeepTheAdministratorsLayoutAndGroupMode() {
    const QByteArray text =
        "# Marjola Printing Server\n\n[\\A]\n# The outlet\nx=1\n\n\n[\\B]\n  ; y=2\n\n";
    WriteAll(FFile, text);
    QVERIFY(::chmod(QFile::encodeName(FFile).constData(), 0640) == 0);
    TSettingsStore store(FFile);
    TRegistry registry(store);
    QVERIFY(registry.OpenKey(QStringLiteral("\\A"), false));
    // z=3 goes straight after x=1, ahead of \A's trailing blank lines. \C is added after \B's
    // trailing blank line, as the exact bytes below show.
    registry.WriteString(QStringLiteral("z"), QStringLiteral("3"));
    QVERIFY(registry.OpenKey(QStringLiteral("\\C"), true));
    registry.WriteString(QStringLiteral("w"), QStringLiteral("4"));
    QCOMPARE(ReadAll(FFile), QByteArray("# Marjola Printing Server\n\n[\\A]\n# The outlet\nx=1\nz=3"
                                        "\n\n\n[\\B]\n  ; y=2\n\n[\\C]\nw=4\n"));
    QCOMPARE(ModeBits(FFile), 0640);
    // QDir::Hidden is included so a dot-file lock would also be found.
    QCOMPARE(QDir(FDir.path()).entryList({QStringLiteral("*.lock")}, QDir::Files | QDir::Hidden),
             QStringList());
  }

  // Starts two copies of this test binary in writer mode. Each writes count values to its own key
  // in the same file at the same time.
  void twoProcessesWritingAtOnceLoseNothing() {
    const int count = 40;
    QList<QProcess*> writers;
    for (const QString& name : {QStringLiteral("First"), QStringLiteral("Second")}) {
      auto* process = new QProcess(this);
      // Forwarded channels put the children's output into this test's log.
      process->setProcessChannelMode(QProcess::ForwardedChannels);
      process->start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--settings-writer"), FFile, name, QString::number(count)});
      writers << process;
    }
    for (QProcess* process : writers) {
      QVERIFY(process->waitForFinished(120000));
      QCOMPARE(process->exitStatus(), QProcess::NormalExit);
      QCOMPARE(process->exitCode(), 0);
    }
    TSettingsStore store(FFile);
    TRegistry registry(store);
    for (const QString& name : {QStringLiteral("First"), QStringLiteral("Second")}) {
      QVERIFY(registry.OpenKeyReadOnly(QStringLiteral("\\Test\\") + name));
      // Exactly count names per key shows neither process overwrote the file with a copy that
      // lacked the other's writes.
      QCOMPARE(registry.ValueNames().size(), count);
      for (int i = 0; i < count; ++i) {
        QCOMPARE(registry.ReadString(QStringLiteral("V%1").arg(i)),
                 QStringLiteral("%1-%2").arg(name).arg(i));
      }
    }
  }

  // HOME in an expected path stands for QDir::homePath(). The rows show the override variable
  // wins, an absolute XDG_CONFIG_HOME comes next, and a relative one falls back to ~/.config.
  void fileLocation_data() {
    QTest::addColumn<QString>("override");
    QTest::addColumn<QString>("configHome");
    QTest::addColumn<QString>("expected");
    QTest::newRow("override") << "/tmp/x/mine.ini"
                              << "/cfg"
                              << "/tmp/x/mine.ini";
    QTest::newRow("xdg") << ""
                         << "/cfg"
                         << "/cfg/marjola-rms/settings.ini";
    QTest::newRow("relative xdg ignored") << ""
                                          << "cfg"
                                          << "HOME/.config/marjola-rms/settings.ini";
    QTest::newRow("home") << ""
                          << ""
                          << "HOME/.config/marjola-rms/settings.ini";
  }
  void fileLocation() {
    QFETCH(QString, override);
    QFETCH(QString, configHome);
    QFETCH(QString, expected);
    const QByteArray savedOverride = qgetenv("MARJOLA_SETTINGS_FILE");
    const QByteArray savedConfig = qgetenv("XDG_CONFIG_HOME");
    // qputenv with an empty value sets the variable to empty rather than removing it, so the rows
    // rely on an empty variable counting as not given.
    qputenv("MARJOLA_SETTINGS_FILE", override.toUtf8());
    qputenv("XDG_CONFIG_HOME", configHome.toUtf8());
    // The path is read before the saved values are put back.
    const QString path = TSettingsStore::DefaultFilePath();
    qputenv("MARJOLA_SETTINGS_FILE", savedOverride);
    qputenv("XDG_CONFIG_HOME", savedConfig);
    QCOMPARE(path, QString(expected).replace(QStringLiteral("HOME"), QDir::homePath()));
  }
};

int main(int argc, char** argv) {
  // Writer mode is checked before QCoreApplication is created. The five arguments are the program,
  // the flag, the file, the key name and the count; atoi gives 0 for a count that is not a number,
  // and then nothing is written.
  if (argc == 5 && qstrcmp(argv[1], "--settings-writer") == 0) {
    return RunWriter(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                     atoi(argv[4]));
  }
  // Without the writer flag, the binary runs as an ordinary QTest executable.
  QCoreApplication app(argc, argv);
  TSettingsStoreTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_settingsstore.moc"
