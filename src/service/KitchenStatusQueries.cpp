/*
 * Builds both kitchen status statements on the given connection from the order statements' named
 * specifications.
 */
#include "service/KitchenStatusQueries.h"

#include "engine/OrderStatements.h"

TKitchenStatusQueries::TKitchenStatusQueries(TAdoConnection& connection)
    : KitchenStationsQ(TOrderStatements::Make(connection, QStringLiteral("KitchenStationsQ"))),
      KitchenQueueQ(TOrderStatements::Make(connection, QStringLiteral("KitchenQueueQ"))) {}
