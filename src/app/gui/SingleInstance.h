#pragma once

#include <QLockFile>
#include <QString>

// Keeps the desktop program to one running instance per user: a lock file named like the
// original's mutex, "Marjola Enterprise Printing Server", in the user's runtime folder
// ($XDG_RUNTIME_DIR). The lock is held until the object goes or the process ends; a lock left by
// an instance that crashed or was killed is taken over. User-interface thread only.
class TSingleInstanceLock {
 public:
  enum class TResult { Acquired, AlreadyRunning, Failed };

  explicit TSingleInstanceLock(const QString& lockFilePath = DefaultLockFilePath());

  static QString DefaultLockFilePath();

  // Takes the lock without waiting.
  TResult TryAcquire();

 private:
  QLockFile FLock;
};

// Takes the lock for the program's start. When another instance holds it, shows "Marjola Printing
// Server is already running." (error icon, title "Application already running"); when the lock
// cannot be made at all, says nothing. True when this instance may run.
bool AcquireSingleInstance(TSingleInstanceLock& lock);
