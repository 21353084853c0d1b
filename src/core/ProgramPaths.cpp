#include "core/ProgramPaths.h"

#include <QCoreApplication>

namespace {

QString WithSeparator(QString folder) {
  if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
  return folder;
}

QString Overridable(const char* variable, const QString& fallback) {
  const QString value = qEnvironmentVariable(variable);
  return WithSeparator(value.isEmpty() ? fallback : value);
}

}  // namespace

namespace ProgramPaths {

QString ProgramFolder() {
  return WithSeparator(QCoreApplication::applicationDirPath());
}
QString ReportsFolder() {
  return ProgramFolder() + QStringLiteral("Reports/");
}
QString LogFolder() {
  return Overridable("MARJOLA_LOG_DIR", ProgramFolder() + QStringLiteral("Logs"));
}
QString UpdatesFolder() {
  return Overridable("MARJOLA_UPDATES_DIR", ProgramFolder() + QStringLiteral("Updates"));
}

}  // namespace ProgramPaths
