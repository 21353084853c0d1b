// Reading a settings file as the program reads it at start: files whose Printers key names
// 10 000, 40 000 and 160 000 stations (the largest just under the store's 1 MB bound), read by
// the data module, which looks every station's value up by its name. Prints the time of each,
// and its ratio to the file with a quarter as many names (near 4: linear; near 16: every look-up
// scans its key). Target: the largest file read within a second. Works in a temporary folder only.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>

#include "data/DataUnit1.h"
#include "data/SettingsStore.h"

namespace {

// Short names, so that 160 000 of them stay under the size bound: "0" ... "3fhs".
QByteArray NameOf(int number) {
  return QByteArray::number(number, 36);
}

// Writes the file and answers its size, or -1.
qint64 WriteSettings(const QString& path, int names) {
  QByteArray text =
      "[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server]\n"
      "Customer_ID=1\nRestaurant_ID=1\nOutlet_ID=1\n"
      "[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Printers]\n";
  for (int i = 0; i < names; ++i) text += NameOf(i) + "=\n";
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return -1;
  file.write(text);
  return text.size();
}

// The start's reading: every setting, the Printers key name by name. Answers the milliseconds,
// or -1 when the file was not read whole.
double ReadMs(const QString& path, int names) {
  TSettingsStore store(path);
  TDataModule1 data(store);
  QElapsedTimer timer;
  timer.start();
  data.DataModuleCreate();
  const double ms = double(timer.nsecsElapsed()) / 1e6;
  return data.Printing_Printers.size() == names ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("settings.ini"));
  double previous = 0;
  double largest = 0;
  for (const int names : {10000, 40000, 160000}) {
    const qint64 bytes = WriteSettings(path, names);
    if (bytes < 0 || bytes > TSettingsStore::KMaxFileBytes) {
      std::printf("%6d names: the file (%lld bytes) cannot be used\n", names,
                  static_cast<long long>(bytes));
      return 1;
    }
    const double ms = ReadMs(path, names);
    if (ms < 0) {
      std::printf("%6d names: not every name was read\n", names);
      return 1;
    }
    std::printf("%6d names (%4lld KB): %8.1f ms to read at start", names,
                static_cast<long long>(bytes / 1024), ms);
    if (previous > 0) std::printf("   ratio to a quarter as many: %.2f", ms / previous);
    std::printf("\n");
    previous = ms;
    largest = ms;
  }
  std::printf("largest file read in %.0f ms (target: within 1000 ms)\n", largest);
  return largest <= 1000 ? 0 : 1;
}
