#pragma once

#include <QString>

class TDataModule1;

// The data module's side of the two HTTP clients: handing them their settings at start-up and
// storing a new address and key for the local REST service. They live beside the data module
// rather than in it because they need the HTTP client and the local API's address rules, which
// build on the data layer themselves. User-interface thread only.

// The key and value that name a PEM file of certificate authorities the two clients trust instead
// of the system's store (empty: the system's store).
inline constexpr const char* KTlsKey =
    "\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Tls";
inline constexpr const char* KCaBundleFileValue = "CaBundleFile";

// Configures TApiHttp::Shared() with the cloud API and TApiHttp::Local() with the local service.
void SetupApiConfiguration(TDataModule1& data);

// Normalises the address (default port 5151), keeps the current key when the new one is blank,
// stores both under the Printing Server's own "Api Local" key (a failure to store is dropped) and
// reconfigures TApiHttp::Local().
void UpdateLocalApiConfig(TDataModule1& data, const QString& ANewUrl, const QString& ANewKey);

// The CA file setting, empty when unset.
QString ApiCaBundleFile(TDataModule1& data);
