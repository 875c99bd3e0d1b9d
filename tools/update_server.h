// A small HTTP/1.0 server for a folder of update files, with faults that can
// be injected per path or per request number. The tests run it in-process on
// their own event loop; tarvik-update-server runs it for the demo.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTcpServer>
#include <optional>

enum class FaultKind {
  Refuse,             ///< read the request, then reset the connection
  DropAfter,          ///< close the connection after `Bytes` body bytes
  StallBeforeHeader,  ///< send nothing for `Milliseconds` (0: until the client leaves)
  StallAfterHeader,   ///< send the header, then nothing for `Milliseconds` (0: forever)
  SlowBlocks,         ///< send the body in blocks of `Bytes`, `Milliseconds` apart
  IgnoreRange,        ///< answer a range request with the whole document (200)
  Redirect,           ///< answer 302 with `Location`
  Endless,            ///< answer 200 without a length and send zeros until the client leaves
};

struct Fault {
  FaultKind Kind = FaultKind::Refuse;
  qint64 Bytes = 0;
  int Milliseconds = 0;
  QByteArray Location;
};

/// Which requests a fault applies to: the request with that number (the
/// first request the server reads is 1), or else every request for `Path`
/// (the request target as sent, e.g. "/lumnap/upgrade/p/a.zip"), at most
/// `Times` matching requests (-1: no limit). The first matching rule wins.
struct FaultRule {
  Fault fault;
  int RequestNumber = 0;
  QByteArray Path;
  int Times = -1;
};

struct RecordedRequest {
  QByteArray RequestLine;                        ///< e.g. "GET /x HTTP/1.0"
  QList<QPair<QByteArray, QByteArray>> Headers;  ///< names and values as sent

  /// The value of the first header called `name` (any letter case); empty when absent.
  QByteArray header(const QByteArray& name) const;
  bool hasHeader(const QByteArray& name) const;
};

class UpdateServer : public QObject {
  Q_OBJECT

 public:
  /// Serves the files below `folder` at `basePath` (beginning and ending with
  /// "/"). A request path is decoded as web servers do ("%XX" is the byte
  /// XX, "+" stays "+"): a malformed escape or an encoded NUL is answered 400;
  /// an encoded "/" names no file (404), and neither does a part "." or "..".
  explicit UpdateServer(QString folder, QByteArray basePath = "/lumnap/upgrade/");
  ~UpdateServer() override;

  /// Requires Basic credentials on every request (401 with a body otherwise).
  /// An empty user name lets every request through (the default).
  void setCredentials(const QByteArray& user, const QByteArray& password);
  void addFault(const FaultRule& rule);
  void clearFaults();

  /// Listens on 127.0.0.1; port 0 picks a free one. Returns the port, or 0
  /// when it cannot listen.
  quint16 listen(quint16 port = 0);
  /// "127.0.0.1:<port>", the host field of a server-list entry.
  QByteArray hostPort() const;

  /// Every request read so far, in order.
  const QList<RecordedRequest>& requests() const;
  /// Connections currently open.
  int openConnections() const;

  /// Emitted after each request's header has been read.
  Q_SIGNAL void requestReceived(int requestNumber);

 private:
  friend class ServerConnection;
  struct Answer;
  Answer Decide(const RecordedRequest& request, const std::optional<Fault>& fault);
  std::optional<Fault> TakeFault(int requestNumber, const QByteArray& path);

  QString folder_;
  QByteArray basePath_;
  QByteArray credentials_;
  QList<FaultRule> rules_;
  QList<RecordedRequest> requests_;
  QTcpServer listener_;
  int open_ = 0;
};

/// Reads a fault rule from its command-line form, comma-separated
/// key=value pairs: one of "refuse", "drop=BYTES", "stall-header=MS",
/// "stall-body=MS", "slow=BYTES/MS", "ignore-range", "redirect=URL",
/// "endless"; one of
/// "request=N" or "path=PATH"; optionally "times=N". Answers nothing and
/// sets `error` when the text is not such a rule.
std::optional<FaultRule> ParseFaultRule(const QString& text, QString& error);
