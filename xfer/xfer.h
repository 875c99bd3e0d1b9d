// The transfer job: fetches an ordered list of files from one update server
// into local folders, with retries, resumed requests and an inactivity
// timeout, reporting through one event. Also Pause, the wait between retries.
#pragma once

#include <QDeadlineTimer>
#include <QObject>
#include <QTimer>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/max_download.h"
#include "common/min_speed.h"
#include "xfer/http_client.h"

class QFile;

/// One download item.
struct tZipped {
  std::string ItemName;      ///< the file's name on the server and locally
  std::string RemoteFolder;  ///< folder below the base path, ending with "/"
  std::string LocalFolder;   ///< local folder, ending with a backslash
  /// The most bytes this item may have, when it is known before the request
  /// (the size its maker signed); applies below the job's MaxDownload.
  std::optional<std::int64_t> MaxSize = std::nullopt;
  /// The longest this item may take to arrive, counted from its first
  /// request: every request, retry, attempt and pause included. Past it the
  /// job is abandoned, without a retry. Nothing: no bound but the
  /// inactivity timeout's.
  std::optional<std::chrono::milliseconds> TimeLimit = std::nullopt;
};
using ZippedList = std::vector<std::unique_ptr<tZipped>>;

/// One server entry: host, user name, password.
using aServer = std::array<std::string, 3>;

extern const std::array<const char*, 4> HttpRequestNames;
extern const std::array<const char*, 8> HttpStateNames;

/// The codes of a transfer job's reports (OnReport).
namespace ReportCode {
/// A status text: "Connecting...", "Receiving...", "Pausing #"; also the
/// final "Abandoned ~ " texts.
inline constexpr char Status = 'A';
/// A secondary status text: the attempt number, the bytes received.
inline constexpr char Secondary = 'S';
/// A log line; not meant to be shown.
inline constexpr char Log = 'L';
/// Final: every item has arrived ("Normal").
inline constexpr char Normal = 'N';
/// Final: a request received nothing for the inactivity period ("Timeout").
inline constexpr char Timeout = 'T';
}  // namespace ReportCode

/// How a transfer job ended, beside the text of its final report.
enum class JobEnd {
  Running,    ///< no final report yet
  Normal,     ///< "Normal": every item has arrived
  Timeout,    ///< "Timeout": a request received nothing for the inactivity period
  Abandoned,  ///< an "Abandoned ~ " text: the job gave up (AbandonCause says why)
};

/// Why a job was abandoned; each is one of the "Abandoned ~ " texts.
enum class AbandonCause {
  None,           ///< not abandoned
  NoConnection,   ///< "check internet connection": the attempts ran out
  TooSlow,        ///< the attempts ran out on requests slower than MinSpeed
  DownloadLimit,  ///< the answer outgrew MaxDownload
  SizeLimit,      ///< the answer outgrew the item's own MaxSize
  CannotWrite,    ///< the disk (or a quota) refused the data
  Certificate,    ///< the server's certificate did not verify
  CaFile,         ///< the CA file cannot be used
  Redirect,       ///< an https request was redirected off https
  TimeLimit,      ///< the item outlasted its TimeLimit
};

/// Where a job stands at each report, for its owner to decide by instead of
/// the report's text.
struct JobState {
  JobEnd End = JobEnd::Running;
  AbandonCause Cause = AbandonCause::None;
  /// The index in the list of the item the job is fetching: its
  /// "Receiving..." report names it, and every item before it has arrived.
  /// The list's size once every item has.
  std::size_t Item = 0;
};

/// The base of transfer jobs; it holds nothing.
class tMode : public QObject {
  Q_OBJECT

 public:
  tMode() = default;
  ~tMode() override;
};

/// A transfer job. Create it with new; it releases itself (deleteLater)
/// once its final report has returned. The owner may delete a live job from
/// outside its reports: the request is abandoned, the temporary file closed,
/// and nothing is reported.
///
/// The final reports; each one's code is the first character of its text:
/// - "N" "Normal": every item has arrived (or there was nothing to fetch).
/// - "T" "Timeout": a request received nothing for the inactivity period.
/// - "A" with a text beginning "Abandoned ~ ", shown by the owner like any
///   status text: "Abandoned ~ check internet connection" after three failed
///   attempts; "Abandoned ~ " + name + " is larger than the download limit of "
///   + size (e.g. "4 GiB") when an answer outgrows MaxDownload; "Abandoned ~ "
///   + name + " is larger than its size limit of " + size when it outgrows
///   the item's own MaxSize; "Abandoned ~
///   cannot write " + name + " into " + the temporary file's full path in
///   double quotes + ": " + the system's reason when the disk (or a quota) refuses the
///   data; "Abandoned ~ the certificate of " + scheme://host:port + " was
///   refused: " + libcurl's reason when a TLS server's certificate does not
///   verify; "Abandoned ~ the CA file " + path in double quotes + " cannot be
///   used: " + libcurl's reason; "Abandoned ~ " + https://host:port + "
///   redirected to " + scheme://host:port + ", which is refused: a request
///   over https follows redirects over https only"; "Abandoned ~ " + name +
///   " did not arrive within " + duration (e.g. "30 seconds") when the item
///   outlasts its TimeLimit. All these but the first come at once, without
///   a retry: another request would meet the same end. Their temporary file
///   is removed.
///   A request slower than MinSpeed fails like a broken one: it is retried,
///   resumed, and when the attempts run out on such a failure the final text
///   is "Abandoned ~ " + name + " arrived slower than " + speed (e.g.
///   "1 KiB/s") + " for " + window (e.g. "60 s") + " (the min-speed
///   setting)" instead of "Abandoned ~ check internet connection".
class tHtpMode : public tMode {
  Q_OBJECT

 public:
  /// Refers to `serverList` (lines "host,user,password"), which must outlive
  /// the job; only its last line is used. Nothing is sent yet.
  explicit tHtpMode(const std::vector<std::string>& serverList);
  ~tHtpMode() override;

  /// The job's event (codes in ReportCode); tested for assignment before each
  /// report. "N", "T" and an "A" whose text begins "Abandoned ~ " are final
  /// (State().End says which, from before the report on): the job makes no
  /// report after them, the owner may start another job, a
  /// nested event loop or any other work inside them, and the job releases
  /// itself once that report has returned. Every other report arrives from
  /// inside the job's work and may set texts only; the "S" counts of received
  /// bytes arrive from inside a transfer, where no request may be started and
  /// no nested event loop run (libcurl refuses to be re-entered).
  std::function<void(char code, const std::string& text)> OnReport;

  /// Raised after each "S" count of received bytes, in the same place: the
  /// item's name, the bytes its temporary file holds, and the size of the
  /// whole document when the server announced it (-1 otherwise). For
  /// progress displays; tested for assignment like OnReport.
  std::function<void(const std::string& item, std::int64_t have, std::int64_t size)> OnProgress;
  /// Why a request did not bring its item, in words behind the job's fixed
  /// texts: an HTTP status other than success, libcurl's reason for a
  /// request that failed, a request that received nothing; each naming the
  /// item, the server and the proxy in use. Raised from the event loop
  /// before the job goes on; tested for assignment like OnReport.
  std::function<void(const std::string& cause)> OnCause;

  /// The most bytes one item may take up (its temporary file). Read at each
  /// request; an item's own MaxSize may lower it.
  std::int64_t MaxDownload = kDefaultMaxDownload;
  /// The least speed of every request (the settings' "min-speed"); nothing
  /// for none. Read at each request.
  std::optional<MinimumSpeed> MinSpeed;
  /// The PEM file of the CAs that sign the https servers' certificates;
  /// empty for the system's CAs. Read at each request.
  std::string CaFile;
  /// The password of the last server line in place of its third field (the
  /// settings' "password" entry, which may hold ","). Read by Start.
  std::optional<std::string> LastServerPassword;

  /// Keeps `basePath` and borrows `items`: the job reads the list, and the
  /// item at hand, until its final report, so the owner keeps both alive and
  /// unchanged until then. Inside the final report the list is the owner's
  /// again: it may empty, refill or free it there (the next phase of a run
  /// rebuilds it for its own job), since the job never reads it afterwards.
  void SetItems(const std::string& basePath, const ZippedList& items);

  /// Begins the job and returns once the first request is under way, or
  /// after the final report when there is nothing to fetch.
  /// Throws std::runtime_error when the first item's temporary file cannot
  /// be created, its name is not a plain file name, or its local folder is
  /// not the user's own (WorkFolderProblem, whose text it carries); the job has then
  /// been released (it deletes itself later) and makes no further report.
  /// The same failure on a later item, inside a notification, goes to the
  /// standard error report instead, and the job is released silently.
  void Start();

  /// The HTTP status of the answer that item `index` of the list arrived
  /// with (200, or 206 for a resumed one; an error page arrives too, e.g.
  /// with 404); 0 for an item that has not arrived. For the owner's final
  /// report, where the list is still as it was.
  int ItemStatus(std::size_t index) const;

  /// How the job stands: read inside a report, it tells what that report
  /// means (the final ones set End first) and which item it is about.
  const JobState& State() const { return State_; }

 private:
  void NextServer();
  void NextAttempt();
  void StartReceiving();
  void ReceiveItem();
  void HttpDocData();
  void HttpRequestDone(THttpRequest rqType, std::uint16_t error);
  void ItemFetched();
  void RequestFailed(THttpRequest rqType, std::uint16_t error);
  void AttemptFailed();
  void InactivityTimeout();
  void TimeLimitReached();
  void AbandonItem(AbandonCause cause, const std::string& reason);
  void Finish(JobEnd end, const std::string& text, AbandonCause cause = AbandonCause::None);

  void Report(char code, const std::string& text);
  void Cause(const std::string& reason);
  const tZipped& Item() const;
  /// The ceiling of the item at hand: MaxDownload or its own MaxSize.
  std::int64_t ItemCeiling() const;
  std::string TempFilePath() const;
  void OpenTempFile(const std::string& path);
  void Quiesce();
  void Release();
  template <class Work>
  void Guarded(Work&& work, bool deferReport);

  std::int32_t CurrentItem = 0;
  std::int32_t ServersLeft;
  std::string BasePath;
  const ZippedList* Items = nullptr;
  QTimer Timer;
  // The item's TimeLimit: when it ends, and a timer that fires then while a
  // request is under way (a pause is cut short by hand).
  QDeadlineTimer ItemDeadline{QDeadlineTimer::Forever};
  QTimer ItemTimer;
  std::int32_t Retries = 0;
  aServer Server;
  std::int32_t Attempts = 0;
  const std::vector<std::string>& ServerList;
  std::unique_ptr<THttpCli> HttpCli;
  std::unique_ptr<QFile> TempFile;
  std::vector<int> ItemStatuses;
  JobState State_;
  bool Released = false;
};

/// Waits at least `milliseconds` while handling the event loop's events, so
/// the window and every notification stay alive. Returns early when the
/// application is quitting.
void Pause(int milliseconds);
