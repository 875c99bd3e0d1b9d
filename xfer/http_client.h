// The HTTP client the transfer job drives: asynchronous GET requests over
// libcurl's multi interface, run by the Qt event loop on the calling thread.
#pragma once

#include <QObject>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/min_speed.h"

class QFileDevice;

/// Request kinds, in the order of their names in HttpRequestNames.
enum THttpRequest : std::uint8_t { httpAbort, httpGET, httpPOST, httpHEAD };

/// The completion error of a request whose answer does not fit into
/// MaxStreamSize (libcurl's "maximum file size exceeded").
inline constexpr std::uint16_t kErrorTooLarge = 63;
/// The completion error of a request whose server's certificate was refused
/// (not signed by a trusted CA, expired, or made out to another name).
inline constexpr std::uint16_t kErrorCertificate = 60;
/// The completion error of a request whose CaFile cannot be read or holds
/// no certificate.
inline constexpr std::uint16_t kErrorCaFile = 77;
/// The completion error of a request for a scheme other than http and https,
/// and of one that a redirect would take from https to another scheme.
inline constexpr std::uint16_t kErrorUnsupportedScheme = 1;

/// The completion error of a request whose body arrived slower than
/// MinSpeed (libcurl's "timeout was reached"). libcurl gives the same code
/// when a connection cannot be made in time: TooSlow tells the two apart.
inline constexpr std::uint16_t kErrorTooSlow = 28;

/// Client states, in the order of their names in HttpStateNames.
enum HttpClientState : std::uint8_t {
  httpReady,
  httpNotConnected,
  httpConnected,
  httpDnsLookup,
  httpDnsLookupDone,
  httpWaitingHeader,
  httpWaitingBody,
  httpAborting,
};

/// One HTTP/1.0 client for one request at a time. It owns its libcurl
/// handles, socket notifiers and timer; it borrows the stream it writes into.
/// No call blocks: a request runs on notifications of the event loop. Each
/// request asks for its connection to be kept ("Connection: keep-alive"), and
/// the next request to the same server goes over it when the server kept it
/// open; one that closed it, at once or later, gets a new connection.
class THttpCli : public QObject {
  Q_OBJECT

 public:
  THttpCli();
  /// Abandons a request in progress and closes its connection; nothing of it
  /// is reported afterwards.
  ~THttpCli() override;

  /// "host[:port]/path" (plain HTTP, port 80 by default) or an "http://" or
  /// "https://" URL (TLS verified). Other schemes make the request fail. A
  /// request for an https URL follows redirects to https URLs only.
  /// Proxies come from libcurl's environment variables (http_proxy,
  /// https_proxy, all_proxy, no_proxy).
  std::string URL;
  /// The PEM file of the CAs that sign the servers' certificates, trusted
  /// instead of the system's; empty for the system's CAs. Read by GetASync.
  std::string CaFile;
  /// When Username is not empty every request carries Basic authorization
  /// for Username:Password, sent up front. It is never sent to another host,
  /// port or scheme that a redirect leads to.
  std::string Username;
  std::string Password;
  /// The decimal offset of a resumed request ("Range: bytes=N-"); taken and
  /// cleared by the next GetASync, so it applies to that request only.
  std::string ContentRangeBegin;
  /// The most bytes the stream may hold. An answer that announces a longer
  /// body, or whose body would write beyond it, fails the request with
  /// kErrorTooLarge; nothing past the ceiling is written. Read by GetASync.
  std::int64_t MaxStreamSize = INT64_MAX;
  /// The least speed of the body: a request that receives less than
  /// MinSpeed->BytesPerSecond on average over any stretch of
  /// MinSpeed->Window from its start (the wait for the header counts) fails
  /// with kErrorTooSlow, keeping what arrived in the stream. Nothing: no
  /// minimum. Read by GetASync.
  std::optional<MinimumSpeed> MinSpeed;

  /// Every block of the answer's body is written at the stream's current
  /// position, by the end of the turn of the event loop it arrived in. When a resumed request is answered
  /// with anything but the rest of the document (206 from the asked offset), the stream is emptied and the
  /// whole answer written from its start instead; a 206 for another offset fails the request, and a 416
  /// saying the document ends at the offset completes it with nothing written. The client never closes or
  /// frees the stream.
  void SetRcvdStream(QFileDevice* stream);
  /// Body bytes received by the current (or last) request.
  std::int64_t RcvdCount() const;
  /// Where the stream stands with every body byte received so far in it:
  /// the client writes the blocks of one turn of the event loop together,
  /// so within OnDocData the stream's own position lags behind. -1 without
  /// a stream.
  std::int64_t StreamPosition() const;
  /// The size of the whole document the current (or last) answer carries,
  /// once its header has arrived: the total of a partial answer's range, or
  /// the announced length of any other answer. -1 when it is not known.
  std::int64_t DocumentSize() const;
  /// Why the current (or last) request could not write its body into the
  /// stream: the stream's own error text (e.g. "No space left on device").
  /// Empty when every write succeeded. Such a request fails with libcurl's
  /// write error.
  std::string WriteError() const;
  /// True when the current (or last) request failed because its body
  /// arrived slower than MinSpeed.
  bool TooSlow() const;
  /// Why the last request failed, in libcurl's words (e.g. "SSL certificate
  /// problem: self-signed certificate"); empty when it did not fail.
  std::string ErrorText() const;
  /// The status of the current (or last) request's final answer (after
  /// redirects, e.g. 401); 0 before an answer has arrived.
  std::int64_t ResponseStatus() const;
  /// The URL the current (or last) request has reached, after redirects.
  std::string EffectiveUrl() const;
  /// The status of the current (or last) request's final answer (after
  /// redirects and interim answers), e.g. 200 or 404; 0 before one arrived.
  int Status() const;
  /// Where the current request stands.
  HttpClientState State() const;

  /// Raised after each block of the body has been taken, from inside the
  /// transfer: it may report and restart timers, and call Abort, but must not
  /// start a request or run a nested event loop. An exception escaping it
  /// fails the request.
  std::function<void(const char* buffer, std::size_t length)> OnDocData;
  /// Raised once per request from the event loop, never inside another
  /// notification, with the client idle: `error` is 0 whenever an HTTP
  /// answer arrived whatever its status, else libcurl's non-zero error code
  /// (lookup, connection, a body shorter than announced, a write failure,
  /// too many redirects, an answer over MaxStreamSize, a body slower than
  /// MinSpeed). The handler may start the next request, destroy
  /// the client's owner or run a nested event loop.
  std::function<void(THttpRequest rqType, std::uint16_t error)> OnRequestDone;

  /// Starts a GET of URL and returns at once; an error in starting it is
  /// delivered through OnRequestDone like any failure.
  /// Throws std::logic_error when a request is already in progress.
  void GetASync();
  /// Abandons the request in progress without a completion and forgets the
  /// stream. Safe from inside OnDocData; does nothing when idle.
  void Abort();

 private:
  struct Transfer;
  std::unique_ptr<Transfer> transfer_;
};
