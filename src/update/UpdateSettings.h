#pragma once

#include <QString>

class TSettingsStore;

// Where the self-update sends the operator when the cloud names no installer: the vendor's
// download page. It is a setting so that a site behind its own mirror can point elsewhere; the
// built-in default applies in memory and is never written back.
inline constexpr const char* KUpdateKey =
    "\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Update";
inline constexpr const char* KUpdateDownloadPageValue = "Download_Page_Url";
inline constexpr const char* KDefaultUpdateDownloadPage =
    "https://www.marjola-rms.com/Downloads.aspx";

// The download page setting, trimmed; the default when the key or the value is missing or blank.
// Never raises. Thread of the store.
QString ReadUpdateDownloadPage(TSettingsStore& settings);
