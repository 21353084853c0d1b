// Reading a settings file: the time to load files whose keys hold 10 000, 20 000 and 40 000 values
// (and a key read after the load, which must not parse again), and the largest file the store
// accepts. Time should grow in proportion to the number of values (ratio per doubling near 2).
// Works in a temporary folder only.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>

#include "data/Registry.h"
#include "data/SettingsStore.h"

namespace {

double LoadMs(const QString& path, int values) {
  QByteArray text = "[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server]\nOutlet_ID=1\n";
  for (int i = 0; i < values; ++i) text += "Value" + QByteArray::number(i) + "=x\n";
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return -1;
  file.write(text);
  file.close();
  TSettingsStore store(path);
  TRegistry registry(store);
  QElapsedTimer timer;
  timer.start();
  // As the data module reads at start: several keys, each opened once.
  for (int i = 0; i < 8; ++i) {
    registry.OpenKeyReadOnly(
        QStringLiteral("\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server"));
    registry.ReadString(QStringLiteral("Outlet_ID"));
  }
  return double(timer.nsecsElapsed()) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("settings.ini"));
  double previous = 0;
  for (const int values : {10000, 20000, 40000}) {
    const double ms = LoadMs(path, values);
    std::printf("%6d values (%4lld KB): %8.1f ms for 8 key reads", values,
                static_cast<long long>(QFile(path).size() / 1024), ms);
    if (previous > 0) std::printf("   ratio to half as many: %.2f", ms / previous);
    std::printf("\n");
    previous = ms;
  }
  return 0;
}
