#include "app/gui/AppStyle.h"

#include <QApplication>
#include <QFile>

#include "app/gui/MessageDialogs.h"
#include "data/DataUnit1.h"
#include "data/Registry.h"

// The style sheets live in this static library's resources, which the linker would drop unless
// something refers to them.
static void InitStyleResources() {
  Q_INIT_RESOURCE(gui);
}

namespace {

// Style names and the resources that hold their sheets; names match without regard to case, as
// the style names of the original did.
QString StyleResource(const QString& name) {
  if (name.compare(QLatin1String(KMarjolaModernStyle), Qt::CaseInsensitive) == 0)
    return QStringLiteral(":/marjola/styles/MarjolaModern.qss");
  return QString();
}

}  // namespace

bool TrySetStyle(const QString& name, bool showError, QWidget* parent) {
  static const bool resourcesReady = (InitStyleResources(), true);
  Q_UNUSED(resourcesReady);
  const QString resource = StyleResource(name.trimmed());
  QFile sheet(resource);
  if (resource.isEmpty() || !sheet.open(QIODevice::ReadOnly)) {
    if (showError && !name.trimmed().isEmpty())
      TMessageBox::ShowError(parent, QStringLiteral("Style '%1' not found").arg(name));
    return false;
  }
  qApp->setStyleSheet(QString::fromUtf8(sheet.readAll()));
  return true;
}

QString ApplyAppTheme(TSettingsStore& settings, QWidget* parent) {
  QString chosen = QString::fromLatin1(KPuertoRicoStyle);
  try {
    TRegistry registry(settings);
    if (registry.OpenKey(QString::fromLatin1(KStyleKey), true)) {
      chosen = registry.ReadString(QStringLiteral("Chosen Style"));
      registry.CloseKey();
    } else {
      TMessageBox::ShowMessage(parent, QStringLiteral("Could Not Read Registry Key!"));
    }
  } catch (const std::exception&) {
    // The styles are tried below whatever happened while reading.
  }
  TrySetStyle(QString::fromLatin1(KPuertoRicoStyle), false);
  TrySetStyle(chosen, false);
  return chosen;
}
