#pragma once

#include <QString>

class QWidget;
class TSettingsStore;

// Named visual styles. The program ships one style of its own, "Marjola Modern", a style sheet
// compiled into the program; other names (the original's "Puerto Rico" among them) are not
// available here and are skipped. User-interface thread only.

inline constexpr const char* KMarjolaModernStyle = "Marjola Modern";
inline constexpr const char* KPuertoRicoStyle = "Puerto Rico";

// Applies the named style to the whole application. An empty or unknown name changes nothing and
// answers false; with `showError` the failure is reported in a message box.
bool TrySetStyle(const QString& name, bool showError, QWidget* parent = nullptr);

// The stored style: reads "Chosen Style" under the style key (creating the key, empty, when it is
// missing; "Could Not Read Registry Key!" when it cannot), then tries "Puerto Rico" and the stored
// name, both silently. Returns the stored name that was read.
QString ApplyAppTheme(TSettingsStore& settings, QWidget* parent = nullptr);
