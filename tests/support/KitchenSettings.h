#pragma once

#include <QString>

#include "data/ConnectionStrings.h"

// The settings file of a kitchen for outlet 1/1/1 over `target` that prints into PDF folders
// below `ticketFolder`, searches only `subnets` of the loopback network for a moved server and
// reaches no API. `source` replaces the target's server when set; `extraSections` follow as they
// are.
inline QString KitchenSettingsText(const TDbTarget& target, const QString& ticketFolder,
                                   const QString& extraSections = QString(),
                                   const QString& source = QString(),
                                   const QString& subnets = QStringLiteral("127.0.0.250/32")) {
  return QStringLiteral(
             "[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server]\n"
             "Customer_ID=1\nRestaurant_ID=1\nOutlet_ID=1\n"
             "[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Printing]\n"
             "Backend=PDF\nPdfFolder=%1\n"
             "[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Database]\n"
             "Driver=%2\nSource=%3\nCatalog=%4\nUserName=%5\nPassword=%6\n"
             "DiscoverySubnets=%7\nLoginTimeoutSeconds=3\n"
             "[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing Server\\Api]\n"
             "Api_Base_Url=http://127.0.0.1:9/api/v1/\n")
             .arg(ticketFolder, target.Driver, source.isEmpty() ? target.Source : source,
                  target.Catalog, target.UserName, target.Password, subnets) +
         extraSections;
}
