#pragma once

#include <QString>
#include <stdexcept>

// Errors of the print engine and the service control. what() is the exact text that goes into
// the activity log, so messages are written for the operator.
class EMarjolaError : public std::runtime_error {
 public:
  explicit EMarjolaError(const QString& message);
  QString Message() const { return QString::fromUtf8(what()); }
};

// An error of the database or its client layer, carrying the server's or the client's text.
class EDatabaseError : public EMarjolaError {
 public:
  using EMarjolaError::EMarjolaError;
};

// A result column of another type than the statement reads it as. `Actual` names the type the
// database delivered.
class EColumnTypeError : public EDatabaseError {
 public:
  EColumnTypeError(const QString& message, QString actual)
      : EDatabaseError(message), Actual(std::move(actual)) {}
  QString Actual;
};

// An error of the connection components themselves (no driver, unusable settings), as opposed to
// a failure reported by the server.
class EAdoError : public EDatabaseError {
 public:
  using EDatabaseError::EDatabaseError;
};

// An operation that the object's state does not allow (for example a template object missing).
class EInvalidOperation : public EMarjolaError {
 public:
  using EMarjolaError::EMarjolaError;
};

// A template that cannot be read or laid out.
class EReportError : public EMarjolaError {
 public:
  using EMarjolaError::EMarjolaError;
};

// A ticket that could not be handed to its printer.
class EPrinterError : public EMarjolaError {
 public:
  using EMarjolaError::EMarjolaError;
};

// A printer wait given up because the service is stopping; the job was cancelled.
class EPrintCancelled : public EPrinterError {
 public:
  using EPrinterError::EPrinterError;
};

// The message of any exception, for a log line.
QString ExceptionMessage(const std::exception& error);
