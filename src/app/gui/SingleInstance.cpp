/*
 * Keeps one running instance through a QLockFile at a path under the runtime folder, or the temp
 * folder when there is none. TryAcquire tries once without waiting, and AcquireSingleInstance
 * turns its result into whether to run, with a message when another instance holds the lock.
 */
#include "app/gui/SingleInstance.h"

#include <QDir>
#include <QMessageBox>
#include <QStandardPaths>

#include "app/gui/MessageDialogs.h"

TSingleInstanceLock::TSingleInstanceLock(const QString& lockFilePath) : FLock(lockFilePath) {
  // Only a dead owner makes a lock stale: a long-running instance must never lose it to age.
  FLock.setStaleLockTime(0);
}

QString TSingleInstanceLock::DefaultLockFilePath() {
  QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  // Falls back to the temp folder when the platform reports no runtime location.
  if (folder.isEmpty()) folder = QDir::tempPath();
  return QDir(folder).filePath(QStringLiteral("Marjola Enterprise Printing Server.lock"));
}

TSingleInstanceLock::TResult TSingleInstanceLock::TryAcquire() {
  if (FLock.tryLock(0)) return TResult::Acquired;
  // Only LockFailedError means another process holds the lock; any other error (permissions,
  // unknown) counts as Failed.
  return FLock.error() == QLockFile::LockFailedError ? TResult::AlreadyRunning : TResult::Failed;
}

bool AcquireSingleInstance(TSingleInstanceLock& lock) {
  switch (lock.TryAcquire()) {
    case TSingleInstanceLock::TResult::Acquired:
      return true;
    case TSingleInstanceLock::TResult::AlreadyRunning: {
      QMessageBox box(QMessageBox::Critical, QStringLiteral("Application already running"),
                      QStringLiteral("Marjola Printing Server is already running."),
                      QMessageBox::Ok);
      TMessageBox::Run(box);
      return false;
    }
    // Failed returns false like AlreadyRunning, but shows no message.
    case TSingleInstanceLock::TResult::Failed:
      break;
  }
  return false;
}
