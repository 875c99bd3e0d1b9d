#include "xfer/http_client.h"

#include <curl/curl.h>

#include <QElapsedTimer>
#include <QFileDevice>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <array>
#include <charconv>
#include <deque>
#include <map>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "common/text.h"
#include "xfer/curl_library.h"

namespace {

// Redirects followed for one request before it fails.
constexpr long kMaxRedirects = 8;

static_assert(kErrorTooLarge == CURLE_FILESIZE_EXCEEDED);
static_assert(kErrorCertificate == CURLE_PEER_FAILED_VERIFICATION);
static_assert(kErrorCaFile == CURLE_SSL_CACERT_BADFILE);
static_assert(kErrorUnsupportedScheme == CURLE_UNSUPPORTED_PROTOCOL);
static_assert(kErrorTooSlow == CURLE_OPERATION_TIMEDOUT);

struct EasyFree {
  void operator()(CURL* easy) const { Curl().easy_cleanup(easy); }
};
struct MultiFree {
  void operator()(CURLM* multi) const { Curl().multi_cleanup(multi); }
};
struct HeaderListFree {
  void operator()(curl_slist* list) const { Curl().slist_free_all(list); }
};
// A notifier may be dropped from inside its own activation, and Linux hands
// the fd number out again at once: disable it now, delete it later.
struct NotifierRelease {
  void operator()(QSocketNotifier* notifier) const {
    notifier->setEnabled(false);
    notifier->deleteLater();
  }
};
using Notifier = std::unique_ptr<QSocketNotifier, NotifierRelease>;

struct SocketWatch {
  Notifier read;
  Notifier write;
};

void InitCurlOnce() {
  static const CURLcode init = Curl().global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) throw std::runtime_error("Cannot initialise the HTTP library");
}

// What surrounds a header line's value: blanks and the line end.
constexpr std::string_view kHeaderBlanks = " \t\r\n";

constexpr long kReceiveBufferBytes = 256 * 1024;
// The most body bytes taken in one turn of the event loop. On loopback a
// socket stays readable for a long time and libcurl keeps receiving while it
// is; past this much the transfer pauses and goes on from a queued call, so
// that the window is never held for more than a few milliseconds.
constexpr std::size_t kBytesPerTurn = 1 << 20;

// How often the speed of a request with a minimum speed is looked at: a
// tenth of its window, within these bounds.
constexpr qint64 kFewestSpeedCheckMs = 10;
constexpr qint64 kMostSpeedCheckMs = 1000;

// The decimal number at the start of `text`, or -1.
std::int64_t LeadingNumber(std::string_view text) {
  std::int64_t value = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end != text.data() ? value : -1;
}

// The client's URL as libcurl takes it: without a scheme it is plain HTTP.
std::string CurlUrl(const std::string& url) {
  return url.find("://") == std::string::npos ? "http://" + url : url;
}

// Once a request is encrypted its redirects must be too, so that neither
// the credentials nor the files travel in the clear after a redirect.
const char* RedirectSchemes(const std::string& curlUrl) {
  return StartsWithIgnoringAsciiCase(curlUrl, "https://") ? "https" : "http,https";
}

}  // namespace

struct THttpCli::Transfer {
  explicit Transfer(THttpCli& client) : owner(client) {
    InitCurlOnce();
    multi.reset(Curl().multi_init());
    easy.reset(Curl().easy_init());
    // An HTTP/1.0 connection closes after its answer unless the request asks
    // to keep it: with this, the requests of a job (one archive after
    // another) share one connection wherever the server agrees, instead of
    // paying a new connection, and a new TLS handshake, for each.
    keepAlive.reset(Curl().slist_append(nullptr, "Connection: keep-alive"));
    if (!multi || !easy || !keepAlive) throw std::runtime_error("Cannot create an HTTP connection handle");
    Curl().multi_setopt(multi.get(), CURLMOPT_SOCKETFUNCTION, &Transfer::OnSocket);
    Curl().multi_setopt(multi.get(), CURLMOPT_SOCKETDATA, this);
    Curl().multi_setopt(multi.get(), CURLMOPT_TIMERFUNCTION, &Transfer::OnTimer);
    Curl().multi_setopt(multi.get(), CURLMOPT_TIMERDATA, this);
    curlTimer.setSingleShot(true);
    QObject::connect(&curlTimer, &QTimer::timeout, &owner, [this] { Drive(CURL_SOCKET_TIMEOUT, 0); });
    speedTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&speedTimer, &QTimer::timeout, &owner, [this] { CheckSpeed(); });
  }

  ~Transfer() {
    Abandon();
    // The multi handle goes before the notifiers it may still report on.
    easy.reset();
    multi.reset();
    keepAlive.reset();
  }

  // Marks a section in which libcurl is running and refuses re-entry.
  struct InsideCurl {
    explicit InsideCurl(Transfer& t) : transfer(t) { transfer.insideCurl = true; }
    ~InsideCurl() { transfer.insideCurl = false; }
    InsideCurl(const InsideCurl&) = delete;
    InsideCurl& operator=(const InsideCurl&) = delete;
    Transfer& transfer;
  };

  void Configure() {
    CURL* e = easy.get();
    Curl().easy_reset(e);
    url = CurlUrl(owner.URL);
    Curl().easy_setopt(e, CURLOPT_URL, url.c_str());
    Curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    Curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, RedirectSchemes(url));
    // libcurl's own proxy lookup in the environment stays on: no CURLOPT_PROXY.
    // A CA file replaces the system's CAs, whatever path the library was
    // built to look in as well.
    caFile = owner.CaFile;
    if (!caFile.empty()) {
      Curl().easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
      Curl().easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    errorBuffer[0] = '\0';
    Curl().easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer.data());
    Curl().easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
    Curl().easy_setopt(e, CURLOPT_HTTPHEADER, keepAlive.get());
    Curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    Curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    Curl().easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    Curl().easy_setopt(e, CURLOPT_USERAGENT, "Tarvik");
    // Large receives: a sixteenth of the system calls, file writes and
    // progress reports of libcurl's default 16 KiB per gigabyte.
    Curl().easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    // libcurl refuses an announced length over the ceiling before any body
    // byte; Body bounds what arrives without one.
    maxStreamSize = owner.MaxStreamSize;
    Curl().easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxStreamSize));
    pending.reserve(kBytesPerTurn + kReceiveBufferBytes);
    minSpeed = owner.MinSpeed;
    if (!owner.Username.empty()) {
      Curl().easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
      Curl().easy_setopt(e, CURLOPT_USERNAME, owner.Username.c_str());
      Curl().easy_setopt(e, CURLOPT_PASSWORD, owner.Password.c_str());
    }
    rangeOffset = -1;
    if (!owner.ContentRangeBegin.empty()) {
      rangeOffset = LeadingNumber(owner.ContentRangeBegin);
      range = owner.ContentRangeBegin + "-";
      Curl().easy_setopt(e, CURLOPT_RANGE, range.c_str());
    }
    owner.ContentRangeBegin.clear();
    Curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    Curl().easy_setopt(e, CURLOPT_HEADERDATA, this);
    Curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    Curl().easy_setopt(e, CURLOPT_WRITEDATA, this);
  }

  void Start() {
    if (busy) throw std::logic_error("A request is already in progress");
    received = 0;
    status = 0;
    location = false;
    partStart = -1;
    partTotal = -1;
    headersDone = false;
    discardBody = false;
    tooLarge = false;
    tooSlow = false;
    paused = false;
    takenThisTurn = 0;
    pending.clear();
    writeError.clear();
    result = CURLE_OK;
    state = httpNotConnected;
    ++serial;
    Configure();
    busy = true;
    CURLMcode added;
    {
      InsideCurl guard(*this);
      added = Curl().multi_add_handle(multi.get(), easy.get());
    }
    if (added != CURLM_OK) {
      busy = false;
      state = httpReady;
      result = CURLE_FAILED_INIT;
      Deliver(result);
      return;
    }
    if (minSpeed) StartSpeedCheck();
  }

  // The speed is sampled from the request's start: a server that sends no
  // header is as slow as one that drips its body.
  void StartSpeedCheck() {
    speedSamples.clear();
    speedSamples.emplace_back(0, 0);
    speedClock.start();
    const qint64 tick = minSpeed->Window.count() / 10;
    speedTimer.start(static_cast<int>(std::clamp(tick, kFewestSpeedCheckMs, kMostSpeedCheckMs)));
  }

  // Fails the request once its body has averaged less than the minimum
  // speed over the last window. The samples reach back to the last one at or
  // before the window's start, so the stretch measured is never shorter
  // than the window.
  void CheckSpeed() {
    if (!busy || aborting || !minSpeed) {
      speedTimer.stop();
      return;
    }
    if (insideCurl) return;
    const qint64 now = speedClock.elapsed();
    const qint64 window = minSpeed->Window.count();
    speedSamples.emplace_back(now, received);
    while (speedSamples.size() > 1 && speedSamples[1].first <= now - window) speedSamples.pop_front();
    const auto [since, had] = speedSamples.front();
    if (now - since < window) return;
    // In floating point: a speed of gigabytes a second over a long window
    // is past the range of a count.
    const double least =
        static_cast<double>(minSpeed->BytesPerSecond) * static_cast<double>(now - since) / 1000;
    if (static_cast<double>(received - had) >= least) return;
    // Outside libcurl's callbacks here: the handle may go at once. What has
    // arrived stays in the stream, where a resumed request goes on.
    tooSlow = true;
    speedTimer.stop();
    Flush();
    Curl().multi_remove_handle(multi.get(), easy.get());
    busy = false;
    state = httpReady;
    result = CURLE_OPERATION_TIMEDOUT;
    Deliver(result);
  }

  void Abandon() {
    speedTimer.stop();
    // What has arrived stays in the stream, where a resumed request goes on.
    if (stream != nullptr) Flush();
    stream = nullptr;
    pending.clear();
    ++serial;  // a completion already queued is dropped
    if (!busy) return;
    if (insideCurl) {
      // libcurl refuses to remove a handle from its own callbacks: fail the
      // transfer from the callback and drop it when libcurl has returned.
      aborting = true;
      return;
    }
    aborting = true;
    Curl().multi_remove_handle(multi.get(), easy.get());
    aborting = false;
    busy = false;
    state = httpReady;
  }

  void Drive(curl_socket_t socket, int events) {
    if (state == httpNotConnected) state = httpDnsLookup;
    int running = 0;
    {
      InsideCurl guard(*this);
      Curl().multi_socket_action(multi.get(), socket, events, &running);
    }
    EndTurn();
  }

  // Writes out what the turn received, then reports a request that is over.
  void EndTurn() {
    takenThisTurn = 0;
    if (!aborting) Flush();
    int queued = 0;
    while (CURLMsg* message = Curl().multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy.get()) Complete(message->data.result);
    }
  }

  void Complete(CURLcode outcome) {
    // Removing the handle drops its DONE message: the completion is ours.
    speedTimer.stop();
    Curl().multi_remove_handle(multi.get(), easy.get());
    busy = false;
    state = httpReady;
    if (aborting) {
      aborting = false;
      return;
    }
    result = tooLarge ? CURLE_FILESIZE_EXCEEDED : outcome;
    // The last blocks may have failed to reach the disk after libcurl had
    // finished with them.
    if (result == CURLE_OK && !writeError.empty()) result = CURLE_WRITE_ERROR;
    Deliver(result);
  }

  // Goes on with a transfer that Body paused, in a turn of its own.
  void QueueResume() {
    const unsigned expected = serial;
    QMetaObject::invokeMethod(
        &owner,
        [this, expected] {
          if (expected != serial || !busy || !paused) return;
          paused = false;
          {
            InsideCurl guard(*this);
            // Hands the block held back to Body again, then reads on.
            Curl().easy_pause(easy.get(), CURLPAUSE_CONT);
          }
          Drive(CURL_SOCKET_TIMEOUT, 0);
        },
        Qt::QueuedConnection);
  }

  std::string ErrorText() const {
    if (result == CURLE_OK) return {};
    if (tooSlow) {
      return "less than " + std::to_string(minSpeed->BytesPerSecond) + " bytes a second arrived over " +
             std::to_string(minSpeed->Window.count()) + " ms";
    }
    if (errorBuffer[0] != '\0' && !tooLarge)
      return std::string(TrimBlanks(errorBuffer.data(), kHeaderBlanks));
    return Curl().easy_strerror(result);
  }

  // Completion always comes from the event loop, with the client idle, so
  // that its handler may start the next request or run a nested loop.
  void Deliver(CURLcode code) {
    const std::uint16_t error = code == CURLE_OK ? 0 : static_cast<std::uint16_t>(code);
    const unsigned expected = serial;
    QMetaObject::invokeMethod(
        &owner,
        [this, expected, error] {
          if (expected != serial) return;
          // A copy: the handler may free the client and this very function.
          const auto handler = owner.OnRequestDone;
          if (handler) handler(httpGET, error);
        },
        Qt::QueuedConnection);
  }

  void Watch(Notifier& notifier, curl_socket_t socket, QSocketNotifier::Type type, bool wanted) {
    if (!wanted) {
      if (notifier) notifier->setEnabled(false);
      return;
    }
    if (!notifier) {
      notifier.reset(new QSocketNotifier(static_cast<qintptr>(socket), type, &owner));
      const int events = type == QSocketNotifier::Read ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
      QObject::connect(notifier.get(), &QSocketNotifier::activated, &owner,
                       [this, socket, events] { Drive(socket, events); });
    }
    notifier->setEnabled(true);
  }

  static int OnSocket(CURL*, curl_socket_t socket, int what, void* userp, void*) noexcept {
    auto& transfer = *static_cast<Transfer*>(userp);
    try {
      if (what == CURL_POLL_REMOVE) {
        transfer.watches.erase(socket);
        return 0;
      }
      SocketWatch& watch = transfer.watches[socket];
      transfer.Watch(watch.read, socket, QSocketNotifier::Read, (what & CURL_POLL_IN) != 0);
      transfer.Watch(watch.write, socket, QSocketNotifier::Write, (what & CURL_POLL_OUT) != 0);
      return 0;
    } catch (...) {
      return -1;
    }
  }

  static int OnTimer(CURLM*, long milliseconds, void* userp) noexcept {
    auto& transfer = *static_cast<Transfer*>(userp);
    if (milliseconds < 0) {
      transfer.curlTimer.stop();
    } else {
      transfer.curlTimer.start(static_cast<int>(std::min(milliseconds, 1000L * 3600)));
    }
    return 0;
  }

  static size_t OnHeader(char* buffer, size_t size, size_t count, void* userp) noexcept {
    auto& transfer = *static_cast<Transfer*>(userp);
    const size_t length = size * count;
    try {
      return transfer.Header(std::string_view(buffer, length)) ? length : 0;
    } catch (...) {
      return 0;
    }
  }

  static size_t OnBody(char* buffer, size_t size, size_t count, void* userp) noexcept {
    auto& transfer = *static_cast<Transfer*>(userp);
    const size_t length = size * count;
    try {
      return transfer.Body(buffer, length);
    } catch (...) {
      return 0;
    }
  }

  // Follows the answers' headers; each answer (redirects, interim answers
  // and the final one) begins with its status line.
  bool Header(std::string_view line) {
    if (aborting) return false;
    if (line.starts_with("HTTP/")) {
      const auto space = line.find(' ');
      status = space == std::string_view::npos ? 0 : LeadingNumber(line.substr(space + 1));
      location = false;
      partStart = -1;
      partTotal = -1;
      contentLength = -1;
      return true;
    }
    if (StartsWithIgnoringAsciiCase(line, "location:")) {
      location = true;
    } else if (StartsWithIgnoringAsciiCase(line, "content-length:")) {
      contentLength = LeadingNumber(TrimBlanks(line.substr(15), kHeaderBlanks));
    } else if (StartsWithIgnoringAsciiCase(line, "content-range:")) {
      const std::string_view value = TrimBlanks(line.substr(14), kHeaderBlanks);
      const std::string_view bytes =
          StartsWithIgnoringAsciiCase(value, "bytes ") ? TrimBlanks(value.substr(6), kHeaderBlanks) : "";
      partStart = LeadingNumber(bytes);
      const auto slash = bytes.find('/');
      partTotal = slash == std::string_view::npos ? -1 : LeadingNumber(bytes.substr(slash + 1));
    } else if (TrimBlanks(line, kHeaderBlanks).empty()) {
      const bool interim = status / 100 == 1;
      const bool followed = status / 100 == 3 && location;
      if (!interim && !followed) {
        headersDone = true;
        state = httpWaitingBody;
        return BeginBody();
      }
    }
    return true;
  }

  // A resumed request must continue the document where the stream ends;
  // any other answer replaces what the stream holds, except a refused range
  // that starts at the document's end: the stream holds it all already.
  bool BeginBody() {
    pending.clear();
    if (rangeOffset < 0) return true;
    if (status == 206) return partStart == rangeOffset;
    if (status == 416 && partTotal == rangeOffset) {
      discardBody = true;
      return true;
    }
    return stream != nullptr && stream->seek(0) && stream->resize(0);
  }

  // Takes one block of the body into `pending`; CURL_WRITEFUNC_PAUSE holds
  // it back, unread, when the turn has had its share.
  size_t Body(const char* buffer, size_t length) {
    if (aborting || stream == nullptr || !writeError.empty()) return 0;
    if (discardBody) return length;
    if (takenThisTurn >= kBytesPerTurn) {
      if (!paused) {
        paused = true;
        QueueResume();
      }
      return CURL_WRITEFUNC_PAUSE;
    }
    if (stream->pos() + static_cast<qint64>(pending.size()) > maxStreamSize - static_cast<qint64>(length)) {
      tooLarge = true;
      return 0;
    }
    pending.append(buffer, length);
    takenThisTurn += length;
    received += static_cast<std::int64_t>(length);
    const auto handler = owner.OnDocData;
    if (handler) handler(buffer, length);
    return aborting ? 0 : length;
  }

  // Writes the blocks of the turn in one go: libcurl hands the body over in
  // pieces of 16 KiB, a write call each unbuffered. A short write is tried
  // again for the rest, so that a full disk fails with the system's reason,
  // which only the write that gets nothing gives; the request then fails
  // at its next block or at its end.
  void Flush() {
    if (stream == nullptr) {
      pending.clear();
      return;
    }
    const char* data = pending.data();
    qint64 length = static_cast<qint64>(pending.size());
    while (length > 0 && writeError.empty()) {
      const qint64 written = stream->write(data, length);
      if (written <= 0) {
        writeError = stream->errorString().toLocal8Bit().toStdString();
        break;
      }
      data += written;
      length -= written;
    }
    // A buffered stream keeps the tail of a write back: it reaches the file
    // now, and a failure to write it counts like any other.
    if (!pending.empty() && writeError.empty() && !stream->flush())
      writeError = stream->errorString().toLocal8Bit().toStdString();
    pending.clear();
  }

  HttpClientState CurrentState() const {
    if (aborting) return httpAborting;
    if (!busy) return httpReady;
    if (headersDone) return httpWaitingBody;
    long requestSize = 0;
    curl_off_t connectTime = 0;
    curl_off_t lookupTime = 0;
    Curl().easy_getinfo(easy.get(), CURLINFO_REQUEST_SIZE, &requestSize);
    Curl().easy_getinfo(easy.get(), CURLINFO_CONNECT_TIME_T, &connectTime);
    Curl().easy_getinfo(easy.get(), CURLINFO_NAMELOOKUP_TIME_T, &lookupTime);
    if (requestSize > 0) return httpWaitingHeader;
    if (connectTime > 0) return httpConnected;
    if (lookupTime > 0) return httpDnsLookupDone;
    return state;
  }

  THttpCli& owner;
  QTimer curlTimer;
  // The minimum speed's check: its clock, and the received count sampled
  // at each tick, as (milliseconds since the request's start, bytes).
  QTimer speedTimer;
  QElapsedTimer speedClock;
  std::deque<std::pair<qint64, std::int64_t>> speedSamples;
  std::optional<MinimumSpeed> minSpeed;
  std::map<curl_socket_t, SocketWatch> watches;
  std::unique_ptr<CURLM, MultiFree> multi;
  std::unique_ptr<CURL, EasyFree> easy;
  std::unique_ptr<curl_slist, HeaderListFree> keepAlive;
  QFileDevice* stream = nullptr;
  std::string url;
  std::string caFile;
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};
  CURLcode result = CURLE_OK;
  std::string range;
  std::int64_t rangeOffset = -1;
  std::int64_t maxStreamSize = INT64_MAX;
  std::string writeError;
  // Body bytes taken but not yet written to the stream.
  std::string pending;
  std::size_t takenThisTurn = 0;
  bool paused = false;
  std::int64_t received = 0;
  std::int64_t status = 0;
  std::int64_t partStart = -1;
  std::int64_t partTotal = -1;
  std::int64_t contentLength = -1;
  bool location = false;
  bool headersDone = false;
  bool discardBody = false;
  bool tooLarge = false;
  bool tooSlow = false;
  bool busy = false;
  bool aborting = false;
  bool insideCurl = false;
  unsigned serial = 0;
  HttpClientState state = httpReady;
};

THttpCli::THttpCli() : transfer_(std::make_unique<Transfer>(*this)) {}

THttpCli::~THttpCli() = default;

void THttpCli::SetRcvdStream(QFileDevice* stream) { transfer_->stream = stream; }

std::int64_t THttpCli::RcvdCount() const { return transfer_->received; }

std::int64_t THttpCli::StreamPosition() const {
  const Transfer& t = *transfer_;
  return t.stream == nullptr ? -1 : t.stream->pos() + static_cast<std::int64_t>(t.pending.size());
}

std::string THttpCli::WriteError() const { return transfer_->writeError; }

std::int64_t THttpCli::DocumentSize() const {
  const Transfer& t = *transfer_;
  if (!t.headersDone) return -1;
  return t.status == 206 ? t.partTotal : t.contentLength;
}

bool THttpCli::TooSlow() const { return transfer_->tooSlow; }

std::string THttpCli::ErrorText() const { return transfer_->ErrorText(); }

std::int64_t THttpCli::ResponseStatus() const { return transfer_->status; }

std::string THttpCli::EffectiveUrl() const {
  const char* reached = nullptr;
  Curl().easy_getinfo(transfer_->easy.get(), CURLINFO_EFFECTIVE_URL, &reached);
  return reached != nullptr ? reached : transfer_->url;
}

int THttpCli::Status() const { return static_cast<int>(transfer_->status); }

HttpClientState THttpCli::State() const { return transfer_->CurrentState(); }

void THttpCli::GetASync() { transfer_->Start(); }

void THttpCli::Abort() { transfer_->Abandon(); }
