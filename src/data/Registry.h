#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "data/SettingsStore.h"

// A handle on one key of the settings store, used the way the program used its registry: open a
// key read-only (never creates it) or for writing (creates it and its parents), read and write
// string values, close. Key paths are absolute ("\Software\Kelvane Solutions\..."), with or
// without the leading backslash.
//
// A key opened read-only shows the values as they were when it was opened. Writes go to the file
// at once (see TSettingsStore); reads through a key opened for writing see those writes.
//
// Opening never raises: it answers whether the key is open. WriteString raises ERegistryError.
// Used on the thread that owns the store.
class TRegistry {
 public:
  explicit TRegistry(TSettingsStore& store);

  // Opens an existing key; false when it is missing or the file cannot be read.
  bool OpenKeyReadOnly(const QString& key);
  // Opens a key for writing. With canCreate a missing key is created, with its parents, in the
  // file at once; false when that fails or when the key is missing and canCreate is false.
  bool OpenKey(const QString& key, bool canCreate);
  void CloseKey();

  bool KeyExists(const QString& key) const;
  // Removes a key with its values and sub-keys; false when it did not exist or could not be
  // removed.
  bool DeleteKey(const QString& key);

  // The value's text; empty when the value or the key is missing.
  QString ReadString(const QString& name) const;
  bool ValueExists(const QString& name) const;
  // The names of the open key's values, in file order.
  QStringList ValueNames() const;
  // Creates or replaces a value of the key opened for writing. Raises ERegistryError when no key
  // is open for writing or the file cannot be saved.
  void WriteString(const QString& name, const QString& value);

  bool IsOpen() const { return FOpen; }
  const QString& CurrentPath() const { return FCurrentPath; }

 private:
  TSettingsStore& FStore;
  QString FCurrentPath;
  bool FOpen = false;
  bool FWritable = false;
  TSettingsDocument FSnapshot;
};
