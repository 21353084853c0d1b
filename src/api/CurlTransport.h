#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>
#include <functional>
#include <stop_token>

// One HTTP exchange over libcurl, the program's only use of it: the cloud and local API client,
// the local API's health probe and the installer download each state their policy here and read
// the outcome, none of them touches a libcurl handle. Every exchange has a handle of its own, so
// no connection, cookie or TLS session outlives it.
//
// Never raises: every failure, including one of a callback below, comes back in the outcome.
// No exception ever passes through libcurl's C frames. Callable from any thread; the callbacks
// run on the calling thread, during Perform.
struct TCurlRequest {
  QString Url;
  // libcurl's protocol list: "http,https", or "https" where only a proven server will do.
  QByteArray Protocols = "http,https";
  // Redirects are followed only when set, and only to these protocols.
  bool FollowRedirects = false;
  QByteArray RedirectProtocols = "https";
  long MaxRedirects = 10;
  // The server's certificate and host name are checked, against CaBundleFile when set, else the
  // system's store.
  bool VerifyServer = true;
  QString CaBundleFile;
  // The proxy variables of the environment (http_proxy, ...) are not used.
  bool IgnoreProxy = false;
  // HTTP/2 has no reason phrase; where a message names it, the exchange keeps to HTTP/1.1.
  bool Http11 = false;
  int ConnectTimeoutMS = 15000;
  // The longest wait without data once connected, rounded up to whole seconds; not a cap on the
  // whole exchange, so a large body that keeps arriving is never cut off.
  int IdleTimeoutMS = 15000;
  // A cap on the whole exchange; 0 or less: none.
  qint64 TotalTimeoutMS = 0;
  // The largest body taken: an announced length above it is refused before the body, a body
  // without one is stopped when it passes the cap.
  qint64 MaxBodyBytes = 10 * 1024 * 1024;
  // Whole header lines ("Accept: application/json"); the caller keeps line breaks out of them.
  QList<QByteArray> Headers;

  // The request body: none (a GET), bytes (a POST with ContentType), or multipart form fields.
  enum class TBody { None, Bytes, Multipart };
  TBody Body = TBody::None;
  QByteArray ContentType;
  QByteArray Bytes;
  QList<std::pair<QByteArray, QByteArray>> Fields;

  // Where body blocks go. Empty: they are collected into the outcome's Body. Otherwise each block
  // goes here instead; a non-empty answer is the reason to stop.
  std::function<QString(const char* Data, qint64 Length)> Sink;
  // After every block: the announced length (0 or less when none) and the bytes received so far.
  // Returning false cancels the exchange.
  std::function<bool(qint64 ContentLength, qint64 Received)> Progress;
  // Ends the exchange as cancelled once requested, within about a second, also while no data
  // comes.
  std::stop_token Stop;
};

struct TCurlOutcome {
  // Why an exchange ended without a complete answer.
  enum class TFailure {
    None,
    // No handle, or an option that libcurl refused.
    Setup,
    // libcurl's own failure: connection, TLS, time-out, protocol.
    Transport,
    // The body passed MaxBodyBytes.
    TooLarge,
    // The sink refused a block, or a callback failed.
    Sink,
    // Progress asked to stop.
    Cancelled,
    // The body could not be held in memory.
    OutOfMemory,
  };
  TFailure Failure = TFailure::None;
  // libcurl's result code (CURLcode); 0 when it succeeded, and for a set-up failure that was not
  // libcurl's (no handle or header list could be made).
  int CurlCode = 0;
  // libcurl's message of the failure, or the sink's reason; empty when none.
  QString ErrorText;

  // What arrived, also when the exchange failed part way.
  int StatusCode = 0;
  // The reason phrase of the last status line ("Not Found"); with redirects, the final one's.
  QString ReasonPhrase;
  QString ContentType;
  QByteArray Body;

  bool Ok() const { return Failure == TFailure::None; }
};

TCurlOutcome PerformCurlRequest(const TCurlRequest& Request) noexcept;
