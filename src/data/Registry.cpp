/*
 * Gives registry-style key handles over TSettingsStore. Opening a key takes a snapshot of the
 * whole settings document, and reads are answered from that snapshot. Each write goes through the
 * store's Update and then replaces the snapshot. Every open first closes the key already open, so
 * a handle holds one key at most.
 */
#include "data/Registry.h"

TRegistry::TRegistry(TSettingsStore& store) : FStore(store) {}

bool TRegistry::OpenKeyReadOnly(const QString& key) {
  CloseKey();
  // Later changes to the file stay unseen until the key is opened again.
  std::optional<TSettingsDocument> document = FStore.Load();
  if (!document || !document->KeyExists(key)) return false;
  FSnapshot = std::move(*document);
  FCurrentPath = TSettingsDocument::NormalizeKeyPath(key);
  FOpen = true;
  return true;
}

bool TRegistry::OpenKey(const QString& key, bool canCreate) {
  CloseKey();
  try {
    TSettingsDocument current;
    // The copy is taken inside the change, so the snapshot matches exactly the document the store
    // saved.
    FStore.Update([&](TSettingsDocument& document) {
      if (canCreate) document.EnsureKey(key);
      current = document;
    });
    if (!current.KeyExists(key)) return false;
    FSnapshot = std::move(current);
  } catch (const std::exception&) {
    // A failed open leaves the handle closed, since CloseKey already ran.
    return false;
  }
  FCurrentPath = TSettingsDocument::NormalizeKeyPath(key);
  FOpen = true;
  FWritable = true;
  return true;
}

void TRegistry::CloseKey() {
  FOpen = false;
  FWritable = false;
  FCurrentPath.clear();
  FSnapshot = TSettingsDocument();
}

bool TRegistry::KeyExists(const QString& key) const {
  const std::optional<TSettingsDocument> document = FStore.Load();
  return document && document->KeyExists(key);
}

bool TRegistry::DeleteKey(const QString& key) {
  bool existed = false;
  try {
    // The open key's snapshot is not touched, so it still shows the removed values until it is
    // reopened.
    FStore.Update([&](TSettingsDocument& document) { existed = document.DeleteKey(key); });
  } catch (const std::exception&) {
    return false;
  }
  return existed;
}

QString TRegistry::ReadString(const QString& name) const {
  if (!FOpen) return {};
  // A missing value and a stored empty one both read as ""; ValueExists tells them apart.
  return FSnapshot.Value(FCurrentPath, name).value_or(QString());
}

bool TRegistry::ValueExists(const QString& name) const {
  return FOpen && FSnapshot.Value(FCurrentPath, name).has_value();
}

QStringList TRegistry::ValueNames() const {
  return FOpen ? FSnapshot.ValueNames(FCurrentPath) : QStringList();
}

void TRegistry::WriteString(const QString& name, const QString& value) {
  if (!FOpen || !FWritable) {
    throw ERegistryError(
        QStringLiteral("Failed to set data for '%1': no settings key is open for writing")
            .arg(name));
  }
  TSettingsDocument current;
  FStore.Update([&](TSettingsDocument& document) {
    // SetValue raises ERegistryError for a name the file cannot hold, and then the snapshot stays
    // as it was.
    document.SetValue(FCurrentPath, name, value);
    current = document;
  });
  FSnapshot = std::move(current);
}
