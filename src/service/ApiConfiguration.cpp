/*
 * Configures the two shared HTTP clients from the data module: the cloud client with 15-second
 * time-outs and the local client with 10-second ones, both given the CA bundle path read from
 * settings. UpdateLocalApiConfig normalises a new local address, chooses a key, stores both in
 * settings and then reconfigures the local client.
 */
#include "service/ApiConfiguration.h"

#include "api/ApiHttp.h"
#include "data/DataUnit1.h"
#include "data/Registry.h"
#include "discovery/AutoDiscoveryHelper.h"

namespace {

constexpr int KCloudTimeoutMs = 15000;
constexpr int KLocalTimeoutMs = 10000;

}  // namespace

QString ApiCaBundleFile(TDataModule1& data) {
  TRegistry registry(data.Settings());
  // A Tls key that cannot be opened gives an empty path.
  if (!registry.OpenKeyReadOnly(QString::fromLatin1(KTlsKey))) return {};
  return registry.ReadString(QString::fromLatin1(KCaBundleFileValue)).trimmed();
}

void SetupApiConfiguration(TDataModule1& data) {
  const QString caBundle = ApiCaBundleFile(data);
  TApiHttp::Shared().Configure(data.Api_Base_Url, QStringLiteral("Kitchen_Printers_Server"),
                               KCloudTimeoutMs, KCloudTimeoutMs, caBundle);
  TApiHttp::Local().ConfigureLocal(data.Api_Local_Url, data.Api_Local_Key, KLocalTimeoutMs,
                                   KLocalTimeoutMs, caBundle);
}

void UpdateLocalApiConfig(TDataModule1& data, const QString& ANewUrl, const QString& ANewKey) {
  const QString url = TLocalApiAutoDiscovery::NormalizeApiBaseUrl(ANewUrl, KLocalApiDefaultPort);
  QString key = ANewKey.trimmed();
  // The key falls back from the new key to the current one, then to the built-in default; a blank
  // ANewKey with a stored key keeps the stored key.
  if (key.isEmpty()) key = data.Api_Local_Key.trimmed();
  if (key.isEmpty()) key = QString::fromLatin1(KDefaultApiLocalKey);
  data.Api_Local_Url = url;
  data.Api_Local_Key = key;
  try {
    TRegistry registry(data.Settings());
    if (registry.OpenKey(QString::fromLatin1(KApiLocalKey), true)) {
      registry.WriteString(QStringLiteral("Api_Local_Url"), url);
      registry.WriteString(QStringLiteral("Api_Local_Key"), key);
    }
  } catch (const std::exception&) {
    // The address still takes effect for this run; the settings file keeps its old values.
  }
  // The CA bundle is read again here rather than kept from start-up.
  TApiHttp::Local().ConfigureLocal(url, key, KLocalTimeoutMs, KLocalTimeoutMs,
                                   ApiCaBundleFile(data));
}
