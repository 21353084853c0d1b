/*
 * Converts messages between QString and the UTF-8 text that what() holds.
 */
#include "core/Errors.h"

EMarjolaError::EMarjolaError(const QString& message) : std::runtime_error(message.toStdString()) {}

QString ExceptionMessage(const std::exception& error) {
  return QString::fromUtf8(error.what());
}
