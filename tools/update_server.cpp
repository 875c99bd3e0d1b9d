#include "tools/update_server.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>

#include "common/file_name.h"
#include "tools/socket_reset.h"

namespace {

using HeaderField = QPair<QByteArray, QByteArray>;

constexpr qint64 kMaxHeaderBytes = 64 * 1024;
constexpr qint64 kChunkBytes = 64 * 1024;
// Body bytes allowed to wait in the socket's buffer: keeps a 1 GiB answer
// from being read into memory ahead of the network.
constexpr qint64 kHighWater = 256 * 1024;

QByteArray HtmlPage(const QByteArray& title, const QByteArray& text) {
  return "<html><head><title>" + title + "</title></head><body><h1>" + title + "</h1><p>" + text +
         "</p></body></html>\n";
}

// "bytes=N-" as a number, -1 for any other form (which the server ignores).
qint64 RangeStart(const QByteArray& value) {
  // For "bytes=500-" the size is 10, so mid(6, 3) yields "500". "bytes=0-99" fails the ending test
  // and gives -1.
  if (!value.startsWith("bytes=") || !value.endsWith('-')) return -1;
  const QByteArray digits = value.mid(6, value.size() - 7);
  bool ok = false;
  const qint64 start = digits.toLongLong(&ok);
  // toLongLong accepts a sign, so "bytes=-5-" would come out as -5 without the checks on the first
  // character. An overflowing number clears ok.
  return ok && !digits.isEmpty() && digits.front() != '-' && digits.front() != '+' ? start : -1;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One segment of the request path with each "%XX" made its byte, as a web
// server decodes it; nothing for a malformed escape or an encoded NUL.
std::optional<QByteArray> DecodedSegment(const QByteArray& segment) {
  QByteArray decoded;
  for (qsizetype i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      decoded += segment[i];
      continue;
    }
    // The bound covers both digits, so an escape cut short, such as "%4" at the end, leaves high
    // and low at -1 and is malformed.
    const int high = i + 2 < segment.size() ? HexDigit(segment[i + 1]) : -1;
    const int low = high >= 0 ? HexDigit(segment[i + 2]) : -1;
    if (low < 0 || (high == 0 && low == 0)) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, the byte "/". Decoding happens once, so "%252F" becomes the
    // text "%2F".
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

// The file below `folder` that the decoded path segments below the base path
// name, or nothing. Each segment must be a plain file name, the rule the
// program applies to the names it fetches: a segment holding a "/" (sent as
// "%2F"), a "\", ":" or NUL, and "." or ".." segments name no file.
std::optional<std::filesystem::path> ResolveFile(const QString& folder, const QList<QByteArray>& segments) {
  const std::filesystem::path base(folder.toStdU16String());
  std::filesystem::path path = base;
  for (const QByteArray& segment : segments) {
    if (!IsPlainFileName(std::string_view(segment.constData(), std::size_t(segment.size()))))
      return std::nullopt;
    // The bytes as they stand: the name the job stores them under.
    path /= std::filesystem::path(segment.toStdString());
  }
  // Canonical paths have symbolic links resolved, so the comparison below sees where the file
  // really lies. A missing folder or file sets error and names nothing.
  std::error_code error;
  const std::filesystem::path root = std::filesystem::canonical(base, error);
  if (error || segments.isEmpty()) return std::nullopt;
  const std::filesystem::path file = std::filesystem::canonical(path, error);
  if (error || !std::filesystem::is_regular_file(file, error)) return std::nullopt;
  // Compares whole path components: with root /srv/up, the file /srv/up2/a stops at "up" against
  // "up2", though a plain string prefix would match. The file must have at least one component
  // left after the root.
  const auto [inRoot, inFile] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (inRoot != root.end() || inFile == file.end()) return std::nullopt;
  return file;
}

}  // namespace

QByteArray RecordedRequest::header(const QByteArray& name) const {
  for (const auto& [key, value] : Headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  }
  return {};
}

bool RecordedRequest::hasHeader(const QByteArray& name) const {
  for (const auto& entry : Headers) {
    if (entry.first.compare(name, Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

struct UpdateServer::Answer {
  int Status = 200;
  QByteArray Reason = "OK";
  QList<QPair<QByteArray, QByteArray>> Headers;
  QByteArray Body;                 // a small answer's body
  std::filesystem::path FilePath;  // or the file whose bytes from `Offset` are the body
  bool Endless = false;            // or zeros without a length, until the client leaves
  qint64 Offset = 0;
  qint64 Length = 0;
};

// One connection: reads one request, sends its answer (with any fault) and closes.
class ServerConnection : public QObject {
 public:
  ServerConnection(UpdateServer& server, QTcpSocket* socket)
      : QObject(&server), server_(server), socket_(socket) {
    socket_->setParent(this);
    ++server_.open_;
    connect(socket_, &QTcpSocket::readyRead, this, &ServerConnection::ReadRequest);
    connect(socket_, &QTcpSocket::bytesWritten, this, [this] { Pump(); });
    connect(socket_, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    timer_.setSingleShot(true);
  }
  ~ServerConnection() override { --server_.open_; }
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

 private:
  void ReadRequest() {
    const QByteArray data = socket_->readAll();
    if (requestRead_) return;
    inbox_ += data;
    const qsizetype end = inbox_.indexOf("\r\n\r\n");
    if (end < 0) {
      if (inbox_.size() > kMaxHeaderBytes) Reset();
      return;
    }
    requestRead_ = true;
    RecordedRequest request;
    const QList<QByteArray> lines = inbox_.left(end).split('\n');
    request.RequestLine = lines.front().trimmed();
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const qsizetype colon = lines[i].indexOf(':');
      if (colon > 0)
        request.Headers.append(
            HeaderField(lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()));
    }
    server_.requests_.append(request);
    const int number = static_cast<int>(server_.requests_.size());
    const QList<QByteArray> parts = request.RequestLine.split(' ');
    fault_ = server_.TakeFault(number, parts.size() > 1 ? parts[1] : QByteArray());
    answer_ = server_.Decide(request, fault_);
    // Signalled last: a test may stop the server from its handler.
    const QPointer<ServerConnection> alive(this);
    Q_EMIT server_.requestReceived(number);
    if (alive) Begin();
  }

  void Begin() {
    if (!fault_) {
      SendHeader();
      return;
    }
    switch (fault_->Kind) {
      case FaultKind::Refuse:
        Reset();
        return;
      case FaultKind::StallBeforeHeader:
        if (fault_->Milliseconds > 0) After(fault_->Milliseconds, [this] { SendHeader(); });
        return;
      default:
        SendHeader();
        return;
    }
  }

  void SendHeader() {
    QByteArray head = "HTTP/1.0 " + QByteArray::number(answer_.Status) + ' ' + answer_.Reason + "\r\n";
    head += "Server: tarvik-update-server\r\nConnection: close\r\n";
    for (const auto& [name, value] : answer_.Headers) head += name + ": " + value + "\r\n";
    if (!answer_.Endless) head += "Content-Length: " + QByteArray::number(answer_.Length) + "\r\n";
    socket_->write(head + "\r\n");
    if (!answer_.FilePath.empty()) {
      source_.open(answer_.FilePath, std::ios::binary);
      if (!source_.seekg(answer_.Offset)) {
        Reset();
        return;
      }
    }
    left_ = answer_.Endless ? std::numeric_limits<qint64>::max() : answer_.Length;
    if (fault_ && fault_->Kind == FaultKind::DropAfter) budget_ = fault_->Bytes;
    if (fault_ && fault_->Kind == FaultKind::StallAfterHeader) {
      if (fault_->Milliseconds > 0) After(fault_->Milliseconds, [this] { StartBody(); });
      return;
    }
    StartBody();
  }

  void StartBody() {
    bodyStarted_ = true;
    if (fault_ && fault_->Kind == FaultKind::SlowBlocks) {
      SlowBlock();
      return;
    }
    Pump();
  }

  void SlowBlock() {
    After(fault_->Milliseconds, [this] {
      if (SendChunk(std::max<qint64>(fault_->Bytes, 1))) SlowBlock();
    });
  }

  void Pump() {
    if (!bodyStarted_ || closing_ || (fault_ && fault_->Kind == FaultKind::SlowBlocks)) return;
    while (socket_->bytesToWrite() < kHighWater) {
      if (!SendChunk(kChunkBytes)) return;
    }
  }

  // Sends up to `most` more body bytes; false once the body (or the
  // fault's budget) is used up and the connection is closing.
  bool SendChunk(qint64 most) {
    qint64 size = std::min(most, left_);
    if (budget_ >= 0) size = std::min(size, budget_);
    if (size <= 0) {
      closing_ = true;
      // disconnectFromHost sends what is still queued before it closes, so a body cut by DropAfter
      // still delivers its allowed bytes.
      socket_->disconnectFromHost();
      return false;
    }
    const QByteArray chunk = NextBytes(size);
    // Bytes are still owed but the file gave none, as when it shrank after its size was taken. A
    // reset keeps the client from taking this for a normal end.
    if (chunk.isEmpty()) {
      Reset();
      return false;
    }
    socket_->write(chunk);
    left_ -= chunk.size();
    if (budget_ >= 0) budget_ -= chunk.size();
    return true;
  }

  QByteArray NextBytes(qint64 size) {
    if (answer_.Endless) return QByteArray(size, '\0');
    if (!source_.is_open()) return answer_.Body.mid(answer_.Body.size() - left_, size);
    QByteArray bytes(size, Qt::Uninitialized);
    source_.read(bytes.data(), size);
    bytes.resize(source_.gcount());
    return bytes;
  }

  template <class Then>
  void After(int milliseconds, Then then) {
    // Drops the previous callback; otherwise a second After would leave both connected and a
    // timeout would run both.
    timer_.disconnect();
    connect(&timer_, &QTimer::timeout, this, then);
    timer_.start(milliseconds);
  }

  // Ends the connection with a reset instead of an orderly close.
  void Reset() {
    // Set first, because abort can raise signals before it returns. The linger option needs an
    // open descriptor, so it precedes abort. deleteLater lets the slot that led here finish on a
    // live object.
    closing_ = true;
    SetResetOnClose(socket_->socketDescriptor());
    socket_->abort();
    deleteLater();
  }

  UpdateServer& server_;
  QTcpSocket* socket_;
  QByteArray inbox_;
  bool requestRead_ = false;
  bool bodyStarted_ = false;
  bool closing_ = false;
  std::optional<Fault> fault_;
  UpdateServer::Answer answer_;
  std::ifstream source_;
  qint64 left_ = 0;
  // Body bytes DropAfter still allows; -1 means no limit.
  qint64 budget_ = -1;
  QTimer timer_;
};

UpdateServer::UpdateServer(QString folder, QByteArray basePath)
    : folder_(std::move(folder)), basePath_(std::move(basePath)) {
  connect(&listener_, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* socket = listener_.nextPendingConnection()) new ServerConnection(*this, socket);
  });
}

UpdateServer::~UpdateServer() {
  listener_.close();
  // The open connections (the only children) go while the counts they keep still exist.
  const QObjectList connections = children();
  qDeleteAll(connections);
}

void UpdateServer::setCredentials(const QByteArray& user, const QByteArray& password) {
  credentials_ = user.isEmpty() ? QByteArray() : "Basic " + (user + ':' + password).toBase64();
}

void UpdateServer::addFault(const FaultRule& rule) { rules_.append(rule); }

void UpdateServer::clearFaults() { rules_.clear(); }

quint16 UpdateServer::listen(quint16 port) {
  if (!listener_.isListening() && !listener_.listen(QHostAddress::LocalHost, port)) return 0;
  return listener_.serverPort();
}

QByteArray UpdateServer::hostPort() const {
  return "127.0.0.1:" + QByteArray::number(listener_.serverPort());
}

const QList<RecordedRequest>& UpdateServer::requests() const { return requests_; }

int UpdateServer::openConnections() const { return open_; }

std::optional<Fault> UpdateServer::TakeFault(int requestNumber, const QByteArray& path) {
  for (FaultRule& rule : rules_) {
    const bool matches = rule.RequestNumber > 0 ? rule.RequestNumber == requestNumber : rule.Path == path;
    if (!matches || rule.Times == 0) continue;
    if (rule.Times > 0) --rule.Times;
    return rule.fault;
  }
  return std::nullopt;
}

UpdateServer::Answer UpdateServer::Decide(const RecordedRequest& request, const std::optional<Fault>& fault) {
  Answer answer;
  const auto page = [&answer](int status, const QByteArray& reason, const QByteArray& text) {
    answer.Status = status;
    answer.Reason = reason;
    answer.Headers.append(HeaderField("Content-Type", "text/html"));
    answer.Body = HtmlPage(QByteArray::number(status) + ' ' + reason, text);
    answer.Length = answer.Body.size();
    return answer;
  };
  const QList<QByteArray> parts = request.RequestLine.split(' ');
  if (parts.size() != 3 || !parts[2].startsWith("HTTP/"))
    return page(400, "Bad Request", "Malformed request.");
  if (parts[0] != "GET") return page(405, "Method Not Allowed", "Only GET is served here.");
  if (!credentials_.isEmpty() && request.header("Authorization") != credentials_) {
    answer.Headers.append(HeaderField("WWW-Authenticate", "Basic realm=\"Tarvik update server\""));
    return page(401, "Unauthorized", "This server requires a valid user name and password.");
  }
  if (fault && fault->Kind == FaultKind::Redirect) {
    answer.Headers.append(HeaderField("Location", fault->Location));
    return page(302, "Found", "The file has moved.");
  }
  if (fault && fault->Kind == FaultKind::Endless) {
    answer.Headers.append(HeaderField("Content-Type", "application/octet-stream"));
    answer.Endless = true;
    return answer;
  }
  // Decoded segment by segment, so that an encoded "/" stays inside its segment.
  QList<QByteArray> segments;
  for (const QByteArray& raw : parts[1].split('?').front().split('/')) {
    const std::optional<QByteArray> segment = DecodedSegment(raw);
    if (!segment) return page(400, "Bad Request", "Malformed percent-encoding in the path.");
    segments.append(*segment);
  }
  const QList<QByteArray> base = basePath_.chopped(1).split('/');
  const std::optional<std::filesystem::path> path =
      segments.mid(0, base.size()) == base ? ResolveFile(folder_, segments.mid(base.size())) : std::nullopt;
  std::error_code error;
  const auto size = path ? static_cast<qint64>(std::filesystem::file_size(*path, error)) : 0;
  if (!path || error) return page(404, "Not Found", "The requested file was not found on this server.");
  const qint64 start = RangeStart(request.header("Range"));
  answer.Headers.append(HeaderField("Content-Type", "application/octet-stream"));
  answer.FilePath = *path;
  answer.Length = size;
  if (start < 0 || (fault && fault->Kind == FaultKind::IgnoreRange)) return answer;
  if (start >= size) {
    answer.FilePath.clear();
    Answer refused = page(416, "Range Not Satisfiable", "The range lies beyond the end of the file.");
    refused.Headers.append(HeaderField("Content-Range", "bytes */" + QByteArray::number(size)));
    return refused;
  }
  answer.Status = 206;
  answer.Reason = "Partial Content";
  answer.Headers.append(HeaderField("Content-Range", "bytes " + QByteArray::number(start) + '-' +
                                                         QByteArray::number(size - 1) + '/' +
                                                         QByteArray::number(size)));
  answer.Offset = start;
  answer.Length = size - start;
  return answer;
}

namespace {

bool ToNumber(const QString& text, qint64& value) {
  bool ok = false;
  value = text.toLongLong(&ok);
  return ok && value >= 0;
}

}  // namespace

std::optional<FaultRule> ParseFaultRule(const QString& text, QString& error) {
  FaultRule rule;
  bool haveKind = false;
  bool haveTarget = false;
  for (const QString& pair : text.split(u',')) {
    const qsizetype equals = pair.indexOf(u'=');
    const QString key = equals < 0 ? pair : pair.left(equals);
    const QString value = equals < 0 ? QString() : pair.mid(equals + 1);
    qint64 number = 0;
    bool ok = true;
    bool isKind = true;
    if (key == u"refuse" || key == u"ignore-range" || key == u"endless") {
      rule.fault.Kind = key == u"refuse"         ? FaultKind::Refuse
                        : key == u"ignore-range" ? FaultKind::IgnoreRange
                                                 : FaultKind::Endless;
      ok = equals < 0;
    } else if (key == u"drop") {
      rule.fault.Kind = FaultKind::DropAfter;
      ok = ToNumber(value, rule.fault.Bytes);
    } else if (key == u"stall-header" || key == u"stall-body") {
      rule.fault.Kind = key == u"stall-header" ? FaultKind::StallBeforeHeader : FaultKind::StallAfterHeader;
      ok = ToNumber(value, number) && number <= INT32_MAX;
      rule.fault.Milliseconds = static_cast<int>(number);
    } else if (key == u"slow") {
      rule.fault.Kind = FaultKind::SlowBlocks;
      const QStringList sizes = value.split(u'/');
      ok = sizes.size() == 2 && ToNumber(sizes[0], rule.fault.Bytes) && rule.fault.Bytes > 0 &&
           ToNumber(sizes[1], number) && number <= INT32_MAX;
      rule.fault.Milliseconds = static_cast<int>(number);
    } else if (key == u"redirect") {
      rule.fault.Kind = FaultKind::Redirect;
      rule.fault.Location = value.toUtf8();
      ok = !value.isEmpty();
    } else {
      isKind = false;
      if (key == u"request") {
        ok = ToNumber(value, number) && number > 0 && number <= INT32_MAX && !haveTarget;
        rule.RequestNumber = static_cast<int>(number);
        haveTarget = true;
      } else if (key == u"path") {
        ok = value.startsWith(u'/') && !haveTarget;
        rule.Path = value.toUtf8();
        haveTarget = true;
      } else if (key == u"times") {
        ok = ToNumber(value, number) && number > 0 && number <= INT32_MAX;
        rule.Times = static_cast<int>(number);
      } else {
        error = QStringLiteral("unknown fault term \"%1\"").arg(pair);
        return std::nullopt;
      }
    }
    if (!ok || (isKind && haveKind)) {
      error = QStringLiteral("bad fault term \"%1\"").arg(pair);
      return std::nullopt;
    }
    haveKind = haveKind || isKind;
  }
  if (!haveKind || !haveTarget) {
    error = QStringLiteral("a fault needs a kind and request=N or path=PATH: \"%1\"").arg(text);
    return std::nullopt;
  }
  return rule;
}
