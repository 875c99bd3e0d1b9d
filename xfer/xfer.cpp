#include "xfer/xfer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QPointer>
#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/error_report.h"
#include "common/fields.h"
#include "common/file_name.h"
#include "common/native_path.h"
#include "common/text.h"
#include "workfolder/work_folder.h"
#include "xfer/proxy_in_use.h"
#include "xfer/xfer_timings.h"

const std::array<const char*, 4> HttpRequestNames = {"Abort", "Get", "Post", "Head"};
const std::array<const char*, 8> HttpStateNames = {"Ready",       "Not Connected", "Connected",
                                                   "DnsLookup",   "DnsLookupDone", "WaitingHeader",
                                                   "WaitingBody", "Aborting"};

namespace {

constexpr int kRetriesPerAttempt = 3;
constexpr int kAttemptsPerServer = 3;
const char* const kTempFileName = "Tmp000.zzz";

TransferTimings& Timings() {
  static TransferTimings timings;
  return timings;
}

// Waits like Pause; false when the wait was cut short because the
// application is quitting (QCoreApplication::exit ends every event loop) or
// `waiter`, when given, has been destroyed meanwhile.
bool PauseUntilDone(int milliseconds, QObject* waiter = nullptr) {
  QElapsedTimer clock;
  clock.start();
  QEventLoop loop;
  QTimer timer;
  timer.setSingleShot(true);
  timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
  bool quitting = false;
  const auto stop = [&] {
    quitting = true;
    loop.quit();
  };
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &loop, stop);
  if (waiter != nullptr) QObject::connect(waiter, &QObject::destroyed, &loop, stop);
  while (!quitting) {
    const qint64 left = milliseconds - clock.elapsed();
    if (left <= 0) return true;
    timer.start(static_cast<int>(left));
    loop.exec();
    if (timer.isActive()) quitting = true;
  }
  return false;
}

std::string FullPath(const std::string& nativePath) {
  std::error_code ignored;
  return PathText(std::filesystem::absolute(FileSystemPath(nativePath), ignored));
}

bool IsUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// `path` for the request line: every byte outside the unreserved set of a
// path segment written as "%XX", so that the server receives exactly the
// bytes of the names (a blank, "#", "%", "?", 8-bit bytes); "/" stays the
// separator.
std::string EncodedPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(path.size());
  for (const char c : path) {
    if (IsUnreserved(c) || c == '/') {
      encoded += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    encoded += '%';
    encoded += kHex[byte >> 4];
    encoded += kHex[byte & 0xF];
  }
  return encoded;
}

// A ceiling as the settings file would give it: "4 GiB", "512 KiB", "1000 bytes".
std::string SizeText(std::int64_t bytes) {
  for (const auto& [shift, unit] : {std::pair{30, " GiB"}, std::pair{20, " MiB"}, std::pair{10, " KiB"}}) {
    if (bytes > 0 && bytes % (std::int64_t{1} << shift) == 0) return std::to_string(bytes >> shift) + unit;
  }
  return std::to_string(bytes) + " bytes";
}

// A time limit as the abandon text gives it: "30 seconds", "1 second", "1500 milliseconds".
std::string LimitText(std::chrono::milliseconds limit) {
  const auto count = limit.count();
  if (count % 1000 != 0) return std::to_string(count) + " milliseconds";
  return std::to_string(count / 1000) + (count == 1000 ? " second" : " seconds");
}

// "arrived slower than 1 KiB/s for 60 s", as the min-speed setting reads.
std::string SlowerText(const MinimumSpeed& speed) {
  const auto window = speed.Window.count();
  return "arrived slower than " + SizeText(speed.BytesPerSecond) + "/s for " +
         (window % 1000 == 0 ? std::to_string(window / 1000) + " s" : std::to_string(window) + " ms");
}

// "scheme://host:port" of a URL, which names the server without the path.
std::string Origin(std::string_view url) {
  const std::size_t hostStart = url.find("://");
  const std::size_t pathStart = url.find('/', hostStart == std::string_view::npos ? 0 : hostStart + 3);
  return std::string(url.substr(0, pathStart));
}

// What an answer's status means for the item, in words.
std::string StatusCause(std::int64_t status) {
  const std::string code = " (HTTP " + std::to_string(status) + ")";
  switch (status) {
    case 401:
      return "the server refused the user name or password" + code;
    case 403:
      return "the server refused access" + code;
    case 404:
      return "the server has no such file" + code;
    case 407:
      return "the proxy refused its user name or password" + code;
    default:
      return status >= 500 ? "the server failed" + code : "the server answered" + code;
  }
}

}  // namespace

const TransferTimings& XferTimings() { return Timings(); }

void SetXferTimingsForTest(const TransferTimings& timings) { Timings() = timings; }

void Pause(int milliseconds) { PauseUntilDone(milliseconds); }

tMode::~tMode() = default;

tHtpMode::tHtpMode(const std::vector<std::string>& serverList)
    : ServersLeft(static_cast<std::int32_t>(serverList.size())),
      ServerList(serverList),
      HttpCli(std::make_unique<THttpCli>()) {
  HttpCli->OnRequestDone = [this](THttpRequest rqType, std::uint16_t error) {
    Guarded([&] { HttpRequestDone(rqType, error); }, false);
  };
  HttpCli->OnDocData = [this](const char*, std::size_t) { Guarded([&] { HttpDocData(); }, true); };
  Timer.setSingleShot(true);
  Timer.setTimerType(Qt::PreciseTimer);
  connect(&Timer, &QTimer::timeout, this, [this] { Guarded([&] { InactivityTimeout(); }, false); });
  ItemTimer.setSingleShot(true);
  ItemTimer.setTimerType(Qt::PreciseTimer);
  connect(&ItemTimer, &QTimer::timeout, this, [this] { Guarded([&] { TimeLimitReached(); }, false); });
}

tHtpMode::~tHtpMode() {
  // The client first: it abandons the request that writes into the file.
  HttpCli.reset();
  TempFile.reset();
}

void tHtpMode::SetItems(const std::string& basePath, const ZippedList& items) {
  BasePath = basePath;
  Items = &items;
}

void tHtpMode::Start() {
  try {
    NextServer();
  } catch (...) {
    Release();
    throw;
  }
}

// The work of one notification. An error ends the job without a further
// report; nothing unwinds into Qt's or libcurl's frames. Inside a data
// notification libcurl is still running, so the error box (a nested event
// loop) is shown once control is back in the event loop.
template <class Work>
void tHtpMode::Guarded(Work&& work, bool deferReport) {
  if (Released) return;
  try {
    work();
  } catch (const std::exception& error) {
    Release();
    if (!deferReport) {
      ReportError(error);
      return;
    }
    const std::string text = error.what();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [text] { ReportError(std::runtime_error(text)); },
        Qt::QueuedConnection);
  }
}

void tHtpMode::Report(char code, const std::string& text) {
  State_.Item = static_cast<std::size_t>(CurrentItem);
  if (OnReport) OnReport(code, text);
}

void tHtpMode::Cause(const std::string& reason) {
  if (!OnCause) return;
  std::string text = Item().ItemName + " from " + Server[0] + ": " + reason;
  if (const std::string proxy = ProxyInUse(HttpCli->URL); !proxy.empty()) {
    text += " (through the proxy " + proxy + ")";
  }
  OnCause(text);
}

const tZipped& tHtpMode::Item() const { return *(*Items)[static_cast<std::size_t>(CurrentItem)]; }

std::int64_t tHtpMode::ItemCeiling() const {
  const std::optional<std::int64_t>& own = Item().MaxSize;
  return own ? std::min(*own, MaxDownload) : MaxDownload;
}

std::string tHtpMode::TempFilePath() const { return NativePath(Item().LocalFolder + kTempFileName); }

int tHtpMode::ItemStatus(std::size_t index) const {
  return index < ItemStatuses.size() ? ItemStatuses[index] : 0;
}

void tHtpMode::NextServer() {
  // A job without items has nothing to fetch either.
  if (ServersLeft <= 0 || Items == nullptr || Items->empty()) {
    Finish(JobEnd::Normal, "Normal");
    return;
  }
  --ServersLeft;
  Attempts = 0;
  Server = SplitFields<3>(ServerList[static_cast<std::size_t>(ServersLeft)]);
  Report(ReportCode::Status, "Connecting..." + Server[0]);
  HttpCli->Username = Server[1];
  const bool last = static_cast<std::size_t>(ServersLeft) + 1 == ServerList.size();
  HttpCli->Password = last && LastServerPassword ? *LastServerPassword : Server[2];
  NextAttempt();
}

void tHtpMode::NextAttempt() {
  ++Attempts;
  Report(ReportCode::Secondary, "Attempt: " + std::to_string(Attempts));
  StartReceiving();
}

void tHtpMode::StartReceiving() {
  Report(ReportCode::Log, "Start Receiving");
  ReceiveItem();
}

void tHtpMode::OpenTempFile(const std::string& path) {
  // Whatever has the name is removed, never opened: a link, a FIFO or a hard
  // link to another file would make the download go where it leads, or hang.
  // The file is then created anew and exclusively, which follows no link.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  auto file = std::make_unique<QFile>(QString::fromLocal8Bit(path));
  if (!file->open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
    throw std::runtime_error("Cannot create file \"" + FullPath(path) + "\". " +
                             file->errorString().toLocal8Bit().toStdString());
  }
  TempFile = std::move(file);
}

void tHtpMode::ReceiveItem() {
  const tZipped& item = Item();
  Report(ReportCode::Status, "Receiving..." + item.ItemName);
  // The name comes from the server's catalog: it must not lead out of the folder.
  if (!IsPlainFileName(item.ItemName)) {
    throw std::runtime_error("Refused to download \"" + item.ItemName + "\": not a plain file name");
  }
  // Only a missing folder is made: ".\\" before a full path (a catalog
  // check's temporary folder) would name a folder below the working folder.
  std::error_code ignored;
  if (!std::filesystem::is_directory(FileSystemPath(item.LocalFolder), ignored))
    std::filesystem::create_directories(FileSystemPath(".\\" + item.LocalFolder), ignored);
  if (const std::string problem = WorkFolderProblem(item.LocalFolder); !problem.empty()) {
    throw std::runtime_error(problem);
  }
  if (!TempFile) {
    // The item's first request: its time limit begins.
    ItemDeadline = item.TimeLimit ? QDeadlineTimer(*item.TimeLimit, Qt::PreciseTimer)
                                  : QDeadlineTimer(QDeadlineTimer::Forever);
    OpenTempFile(TempFilePath());
    HttpCli->SetRcvdStream(TempFile.get());
  } else {
    const qint64 size = TempFile->size();
    TempFile->seek(size);
    HttpCli->ContentRangeBegin = std::to_string(size);
  }
  HttpCli->URL = Server[0] + EncodedPath(BasePath + item.RemoteFolder + item.ItemName);
  HttpCli->MaxStreamSize = ItemCeiling();
  HttpCli->CaFile = CaFile;
  HttpCli->MinSpeed = MinSpeed;
  Report(ReportCode::Log, HttpCli->URL);
  HttpCli->GetASync();
  Timer.start(XferTimings().InactivityMs);
  if (!ItemDeadline.isForever())
    ItemTimer.start(std::chrono::milliseconds(std::max<qint64>(ItemDeadline.remainingTime(), 0)));
}

void tHtpMode::HttpDocData() {
  Report(ReportCode::Secondary, std::to_string(HttpCli->RcvdCount()));
  if (OnProgress && TempFile) OnProgress(Item().ItemName, HttpCli->StreamPosition(), HttpCli->DocumentSize());
  Timer.start(XferTimings().InactivityMs);
}

void tHtpMode::HttpRequestDone(THttpRequest rqType, std::uint16_t error) {
  Timer.stop();
  if (error != 0) {
    if (HttpCli->TooSlow()) {
      Cause("it " + SlowerText(*HttpCli->MinSpeed) + " (the min-speed setting); " +
            std::to_string(HttpCli->RcvdCount()) + " bytes came in this request");
    } else {
      Cause(HttpCli->ErrorText());
    }
    RequestFailed(rqType, error);
    return;
  }
  // The job takes any answer as the item (the catalog check judges it); a
  // refusal's status is the real reason behind what follows. A 416 ends a
  // resumed file that was complete.
  if (const std::int64_t status = HttpCli->ResponseStatus(); status >= 300 && status != 416) {
    Cause(StatusCause(status));
  }
  Retries = 0;
  if (rqType == httpGET) ItemFetched();
}

void tHtpMode::ItemFetched() {
  // A 416 completed a resumed item: the document had arrived whole before.
  const int status = HttpCli->Status();
  ItemStatuses.resize(Items->size());
  ItemStatuses[static_cast<std::size_t>(CurrentItem)] = status == 416 ? 206 : status;
  HttpCli->SetRcvdStream(nullptr);
  TempFile.reset();
  ItemTimer.stop();
  const tZipped& item = Item();
  std::error_code ignored;
  const std::filesystem::path target = FileSystemPath(item.LocalFolder + item.ItemName);
  std::filesystem::remove(target, ignored);
  std::filesystem::rename(FileSystemPath(TempFilePath()), target, ignored);
  ++CurrentItem;
  if (static_cast<std::size_t>(CurrentItem) >= Items->size()) {
    Finish(JobEnd::Normal, "Normal");
  } else {
    ReceiveItem();
  }
}

void tHtpMode::RequestFailed(THttpRequest rqType, std::uint16_t error) {
  // Another request would meet the same end, and the disk is no place to
  // keep trying: these end the job at once.
  if (error == kErrorTooLarge) {
    const std::int64_t ceiling = ItemCeiling();
    const bool own = ceiling < MaxDownload;
    AbandonItem(own ? AbandonCause::SizeLimit : AbandonCause::DownloadLimit,
                Item().ItemName +
                    (own ? " is larger than its size limit of " : " is larger than the download limit of ") +
                    SizeText(ceiling));
    return;
  }
  if (const std::string reason = HttpCli->WriteError(); !reason.empty()) {
    AbandonItem(AbandonCause::CannotWrite,
                "cannot write " + Item().ItemName + " into \"" + FullPath(TempFilePath()) + "\": " + reason);
    return;
  }
  // Neither a certificate nor a redirect changes by asking again; the
  // request is never retried over plain HTTP.
  if (error == kErrorCertificate) {
    AbandonItem(AbandonCause::Certificate, "the certificate of " + Origin(HttpCli->EffectiveUrl()) +
                                               " was refused: " + HttpCli->ErrorText());
    return;
  }
  if (error == kErrorCaFile) {
    AbandonItem(AbandonCause::CaFile,
                "the CA file \"" + FullPath(CaFile) + "\" cannot be used: " + HttpCli->ErrorText());
    return;
  }
  // An https request fails so only when a redirect leads off https; a
  // scheme is the same in any letter case.
  if (error == kErrorUnsupportedScheme && StartsWithIgnoringAsciiCase(HttpCli->URL, "https://")) {
    AbandonItem(AbandonCause::Redirect,
                Origin(HttpCli->URL) + " redirected to " + Origin(HttpCli->EffectiveUrl()) +
                    ", which is refused: a request over https follows redirects over https only");
    return;
  }
  // The item's time is up already: no request can bring it in time.
  if (ItemDeadline.hasExpired()) {
    TimeLimitReached();
    return;
  }
  if (Retries >= kRetriesPerAttempt || rqType != httpGET) {
    AttemptFailed();
    return;
  }
  ++Retries;
  Report(ReportCode::Log, "HTP Problem: " + std::to_string(error) + ", Tried " + std::to_string(Retries) +
                              " times to " + HttpRequestNames[rqType] + " " + Item().ItemName);
  Report(ReportCode::Status, "Pausing " + std::string(static_cast<std::size_t>(Retries), '#'));
  // The final report never comes from inside the pause (a nested loop): a
  // pause that would outlast the item's time limit ends with it instead, and
  // the job ends after it.
  ItemTimer.stop();
  int pauseMs = XferTimings().PauseMs;
  if (!ItemDeadline.isForever())
    pauseMs = static_cast<int>(std::clamp<qint64>(ItemDeadline.remainingTime(), 0, pauseMs));
  // The owner may free the job during the pause (the program is closing).
  const QPointer<tHtpMode> alive(this);
  const bool completed = PauseUntilDone(pauseMs, this);
  if (!alive) return;
  if (!completed) {
    Release();
    return;
  }
  if (ItemDeadline.hasExpired()) {
    TimeLimitReached();
    return;
  }
  StartReceiving();
}

void tHtpMode::AttemptFailed() {
  if (Attempts >= kAttemptsPerServer) {
    Report(ReportCode::Log, "Attempted 3 times to connect to " + Server[0] + " to get " + Item().ItemName);
    // Named when it was the speed that failed the last request, so that the
    // user knows which setting to look at.
    if (HttpCli->TooSlow()) {
      Finish(JobEnd::Abandoned,
             "Abandoned ~ " + Item().ItemName + " " + SlowerText(*HttpCli->MinSpeed) +
                 " (the min-speed setting)",
             AbandonCause::TooSlow);
      return;
    }
    Finish(JobEnd::Abandoned, "Abandoned ~ check internet connection", AbandonCause::NoConnection);
    return;
  }
  NextAttempt();
}

void tHtpMode::InactivityTimeout() {
  Timer.stop();
  Cause("nothing received for " + std::to_string(XferTimings().InactivityMs / 1000) + " seconds");
  Report(ReportCode::Log, std::string("HTP Timeout where HTP state is ") + HttpStateNames[HttpCli->State()] +
                              " for " + Item().ItemName);
  Finish(JobEnd::Timeout, "Timeout");
}

// A server that answers, slowly or not at all, would hold the item (and the
// run) for as long as it likes; another request would meet the same server.
void tHtpMode::TimeLimitReached() {
  Timer.stop();
  ItemTimer.stop();
  const std::string limit = LimitText(*Item().TimeLimit);
  Cause("it did not arrive within " + limit + ", its time limit for every request; " +
        std::to_string(TempFile ? TempFile->size() : 0) + " bytes had come");
  Report(ReportCode::Log, std::string("HTP Time limit where HTP state is ") +
                              HttpStateNames[HttpCli->State()] + " for " + Item().ItemName);
  AbandonItem(AbandonCause::TimeLimit, Item().ItemName + " did not arrive within " + limit);
}

// What arrived of the item is of no use to a later run and may fill the disk.
void tHtpMode::AbandonItem(AbandonCause cause, const std::string& reason) {
  Quiesce();
  std::error_code ignored;
  std::filesystem::remove(TempFilePath(), ignored);
  Finish(JobEnd::Abandoned, "Abandoned ~ " + reason, cause);
}

void tHtpMode::Finish(JobEnd end, const std::string& text, AbandonCause cause) {
  // Nothing of the job stirs while the owner handles the final report,
  // which may run a modal box or start the next job.
  Quiesce();
  State_.End = end;
  State_.Cause = cause;
  Report(text.front(), text);
  Release();
}

void tHtpMode::Quiesce() {
  Timer.stop();
  ItemTimer.stop();
  HttpCli->Abort();
  TempFile.reset();
}

void tHtpMode::Release() {
  if (Released) return;
  Released = true;
  Quiesce();
  deleteLater();
}
