/*
 * Implements the desktop opener with QDesktopServices, turning its true or false answer into
 * shell-style codes where only KOpened is above 32.
 */
#include "update/UpdateShell.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

int TDesktopUpdateShell::OpenUrl(const QString& Url) {
  const QUrl url(Url, QUrl::TolerantMode);
  if (!url.isValid()) return KNoAssociation;
  return QDesktopServices::openUrl(url) ? KOpened : KNoAssociation;
}

int TDesktopUpdateShell::OpenFile(const QString& Path) {
  const QFileInfo file(Path);
  // A missing path or a directory reports KFileNotFound before the desktop is asked anything.
  if (!file.isFile()) return KFileNotFound;
  return QDesktopServices::openUrl(QUrl::fromLocalFile(file.absoluteFilePath())) ? KOpened
                                                                                 : KNoAssociation;
}
