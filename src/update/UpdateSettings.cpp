/*
 * Reads the update download page from the settings store, trimmed, and falls back to the built-in
 * default page when the key or value is missing or blank.
 */
#include "update/UpdateSettings.h"

#include "data/Registry.h"

QString ReadUpdateDownloadPage(TSettingsStore& settings) {
  QString page;
  TRegistry registry(settings);
  if (registry.OpenKeyReadOnly(QString::fromLatin1(KUpdateKey)))
    page = registry.ReadString(QString::fromLatin1(KUpdateDownloadPageValue)).trimmed();
  return page.isEmpty() ? QString::fromLatin1(KDefaultUpdateDownloadPage) : page;
}
