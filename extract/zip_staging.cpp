#include "extract/zip_staging.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/file_name.h"
#include "common/native_path.h"
#include "common/result.h"
#include "extract/archive_library.h"
#include "extract/durable_files.h"
#include "extract/processors.h"
#include "extract/write_behind.h"
#include "extract/zip_directory_end.h"
#include "extract/zip_name_locale.h"

namespace fs = std::filesystem;

namespace {

struct ReaderDeleter {
  void operator()(archive* a) const { Archive().read_free(a); }
};
struct DiskWriterDeleter {
  void operator()(archive* a) const { Archive().write_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;
using DiskWriter = std::unique_ptr<archive, DiskWriterDeleter>;

// Reading in large blocks keeps the number of system calls per megabyte low.
constexpr std::size_t kReadBlockSize = 1 << 20;
// Past this many workers the disk, not the decompression, sets the pace,
// and each one holds a reader's buffers.
constexpr unsigned kMaxWorkers = 8;
// What making one file costs, counted as bytes of data written, so that a
// share of many small entries weighs what it takes to write.
constexpr std::uint64_t kCostPerEntry = 32 * 1024;
// The compressed data that pays for another worker. Decompression is what
// workers divide; making files is not (the file system takes them one at a
// time), and each worker's reader walks the archive's headers once more.
constexpr std::uint64_t kDataPerWorker = 16 << 20;
// Each reader holds the whole list of entries, about this much an entry;
// the readers beyond the first may hold this much together.
constexpr std::uint64_t kReaderBytesPerEntry = 200;
constexpr std::uint64_t kExtraReadersMemory = 16 << 20;
// Runs per worker: enough to even the shares out, few enough that each
// worker skips long stretches of the archive rather than single entries.
constexpr std::uint64_t kRunsPerWorker = 8;
// The least a central directory holds for one entry.
constexpr std::uint64_t kCentralHeaderBytes = 46;
// Files of this size or more are handed to the disk while they are written.
constexpr la_int64_t kWriteBehindSize = 16 << 20;
// The end of a run that goes to the end of the archive.
constexpr std::size_t kToTheEnd = std::numeric_limits<std::size_t>::max();

std::atomic<unsigned> configuredWorkers = 0;

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The zip engine's text for its last failure on `a`, followed by the
// system's own reason ("No space left on device", "Permission denied", ...)
// where the failure came from the system; empty when it gave neither.
std::string EngineReason(archive* a) {
  const char* text = Archive().error_string(a);
  std::string reason = text != nullptr ? text : "";
  const int code = Archive().error_number(a);
  // The engine marks a damaged archive with EILSEQ and a misuse with EINVAL
  // (its own "file format" and "programmer" codes): no reason of the system.
  if (code > 0 && code != EILSEQ && code != EINVAL) {
    const std::string system = std::generic_category().message(code);
    if (reason.find(system) == std::string::npos) reason += (reason.empty() ? "" : ": ") + system;
  }
  return reason;
}

// `text`, followed by the engine's reason for its last failure on `a`.
std::string WithEngineReason(std::string text, archive* a) {
  const std::string reason = EngineReason(a);
  return reason.empty() ? text : text + ": " + reason;
}

// The archive at `path` opened for reading, or why it cannot be.
Result<Reader> OpenArchive(const fs::path& path, const std::string& decryptCode) {
  const std::string cannot = "the archive " + Quoted(PathText(path)) + " cannot be opened as a zip archive";
  Reader reader(Archive().read_new());
  if (!reader) return Fail(cannot + ": out of memory");
  archive* a = reader.get();
  // The seekable reader goes by the central directory, the archive's
  // authoritative list of entries.
  if (Archive().read_support_format_zip_seekable(a) != ARCHIVE_OK ||
      (!decryptCode.empty() && Archive().read_add_passphrase(a, decryptCode.c_str()) != ARCHIVE_OK) ||
      OpenArchiveFile(a, path, kReadBlockSize) != ARCHIVE_OK) {
    return Fail(WithEngineReason(cannot, a));
  }
  return reader;
}

// Consecutive entries [begin, end) of the archive, one worker's at a time.
struct Run {
  std::size_t Begin = 0;
  std::size_t End = 0;
  std::uint64_t Cost = 0;
};
using Share = std::vector<Run>;

// The cost of writing each entry, in archive order, from one walk of the
// headers (the data is skipped, not read), or why the archive cannot be
// read to its end.
Result<std::vector<std::uint64_t>> EntryCosts(archive* reader) {
  std::vector<std::uint64_t> costs;
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = Archive().read_next_header(reader, &entry);
    if (status == ARCHIVE_EOF) return costs;
    if (status != ARCHIVE_OK) return Fail(WithEngineReason("the archive is damaged", reader));
    const la_int64_t size = Archive().entry_size_is_set(entry) ? Archive().entry_size(entry) : 0;
    costs.push_back(kCostPerEntry + static_cast<std::uint64_t>(std::max<la_int64_t>(size, 0)));
  }
}

// Cuts the entries into runs of about equal cost and deals them out,
// largest first, each to the worker with the least work so far: the first
// share holds the largest run. Each share lists its runs in archive order,
// so that its reader only ever moves forward. The last run goes on to the
// archive's end, so that every entry a reader yields is someone's, counted
// or not. No empty shares.
std::vector<Share> ShareOut(const std::vector<std::uint64_t>& costs, unsigned workers) {
  std::uint64_t total = 0;
  for (const std::uint64_t cost : costs) total += cost;
  const std::uint64_t target = std::max<std::uint64_t>(total / (workers * kRunsPerWorker), 1);
  std::vector<Run> runs;
  for (std::size_t i = 0; i < costs.size(); ++i) {
    // A large entry is a run of its own, so that its worker starts on it at
    // once rather than after the small entries ahead of it.
    if (runs.empty() || runs.back().Cost >= target || costs[i] >= target) runs.push_back({i, i, 0});
    runs.back().End = i + 1;
    runs.back().Cost += costs[i];
  }
  runs.back().End = kToTheEnd;
  std::stable_sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.Cost > b.Cost; });
  std::vector<Share> shares(workers);
  std::vector<std::uint64_t> load(workers, 0);
  for (const Run& run : runs) {
    const auto least = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    shares[least].push_back(run);
    load[least] += run.Cost;
  }
  std::erase_if(shares, [](const Share& share) { return share.empty(); });
  for (Share& share : shares) {
    std::sort(share.begin(), share.end(), [](const Run& a, const Run& b) { return a.Begin < b.Begin; });
  }
  return shares;
}

// What the workers of one archive share: where to read and write, and the
// first failure, which stops them all.
class Staging {
 public:
  Staging(const fs::path& source, const std::string& decryptCode, const fs::path& root,
          const std::atomic<bool>* stop)
      : source_(source), decryptCode_(decryptCode), root_(root), stop_(stop) {}

  const fs::path& Source() const { return source_; }
  const std::string& DecryptCode() const { return decryptCode_; }
  const fs::path& Root() const { return root_; }
  // True once a worker has failed, or the caller asked the extraction to stop.
  bool Stopped() const { return stopped_.load(std::memory_order_relaxed) || StopAsked(); }
  bool StopAsked() const { return stop_ != nullptr && stop_->load(); }

  // Keeps the reason of the earliest entry that failed.
  void Failed(std::size_t entry, std::string why) {
    const std::lock_guard lock(mutex_);
    if (entry < failedEntry_) {
      failedEntry_ = entry;
      why_ = std::move(why);
    }
    stopped_ = true;
  }
  // Held around every archive_write_header: the disk writer clears the
  // process's umask while it makes a file and sets it back after, so two
  // at once would leave it cleared, and files writable for everyone.
  std::mutex& HeaderMutex() const { return headerMutex_; }
  // Why the staging failed; empty when it did not.
  std::string Why() const {
    const std::lock_guard lock(mutex_);
    return why_;
  }

 private:
  const fs::path& source_;
  const std::string& decryptCode_;
  const fs::path& root_;
  const std::atomic<bool>* stop_;
  std::atomic<bool> stopped_ = false;
  mutable std::mutex mutex_;
  mutable std::mutex headerMutex_;
  std::size_t failedEntry_ = kToTheEnd;
  std::string why_;
};

// True when the whole entry was copied; false on a read or write failure,
// and when another worker has failed (so that a large entry is not written
// to its end for nothing). `behind`, when given, watches the file written.
bool CopyData(archive* reader, archive* disk, const Staging& staging, WriteBehind* behind) {
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int status = Archive().read_data_block(reader, &block, &size, &offset);
    if (status == ARCHIVE_EOF) return true;
    // A CRC mismatch or a wrong traditional password is only a warning here.
    if (status != ARCHIVE_OK || staging.Stopped()) return false;
    if (Archive().write_data_block(disk, block, size, offset) != ARCHIVE_OK) return false;
    if (behind != nullptr) behind->Written(static_cast<std::uint64_t>(offset) + size);
  }
}

// Writes one entry below the staging root. A failure for an entry that is not a
// file or a folder (links included: the Windows software this program
// installs never needs one, and a link in one archive is the way out for
// the next), for a name that leaves the destination, and for any read or
// write failure.
Result<void> StageEntry(archive* reader, archive* disk, archive_entry* entry, const Staging& staging) {
  const char* storedName = EntryName(entry);
  if (storedName == nullptr) return Fail("an entry of the archive has no name");
  // A copy: setting the entry's path below frees the stored one.
  const std::string stored = storedName;
  const std::string shown = ShownEntryName(stored);
  const std::optional<std::string> name = PathBelow(stored);
  if (!name) return Fail("the entry " + Quoted(shown) + " would be written outside the install folder");
  const auto type = Archive().entry_filetype(entry);
  if (Archive().entry_hardlink(entry) != nullptr)
    return Fail("the archive holds a hard link, " + Quoted(shown));
  if (type == AE_IFDIR) {
    if (name->empty()) return {};  // the destination itself
    // The staged folders must stay ours to move and remove.
    Archive().entry_set_perm(entry, Archive().entry_perm(entry) | 0700);
  } else if (type == AE_IFLNK) {
    return Fail("the archive holds a symbolic link, " + Quoted(shown));
  } else if (type != AE_IFREG || name->empty()) {
    return Fail("the archive holds a special file, " + Quoted(shown));
  }
  SetEntryPath(entry, staging.Root(), *name);
  const auto diskError = [&] { return Fail(WithEngineReason("cannot write " + Quoted(shown), disk)); };
  int written = ARCHIVE_OK;
  {
    const std::lock_guard lock(staging.HeaderMutex());
    written = Archive().write_header(disk, entry);
  }
  if (written != ARCHIVE_OK) return diskError();
  // A large file is on its way to the disk while it is written, rather
  // than all of it at the flush before the commit.
  std::optional<WriteBehind> behind;
  if (type == AE_IFREG && Archive().entry_size_is_set(entry) &&
      Archive().entry_size(entry) >= kWriteBehindSize)
    behind.emplace(staging.Root() / NamePath(*name));
  if (type == AE_IFREG && !CopyData(reader, disk, staging, behind ? &*behind : nullptr)) {
    if (Archive().error_string(reader) == nullptr) return diskError();
    return Fail(
        WithEngineReason("the entry " + Quoted(shown) + " is damaged or cannot be decrypted", reader));
  }
  if (Archive().write_finish_entry(disk) != ARCHIVE_OK) return diskError();
  return {};
}

// The shares of the workers, handed over once the plan is made, and the
// first worker's word that it has begun. The share with the largest run
// is the first; its worker opens its reader before the others open theirs,
// since readers that read the archive's list of entries at once slow each
// other down (each entry's time goes through the C library's one lock), and
// its share takes the longest.
class ShareBoard {
 public:
  // Hands out `shares`, one to each worker in turn; none when the plan failed.
  void Publish(std::vector<Share> shares) {
    {
      const std::lock_guard lock(mutex_);
      shares_ = std::move(shares);
      published_ = true;
    }
    changed_.notify_all();
  }
  // The share of worker `worker` once it is published; nullptr for a worker
  // with none.
  const Share* Await(std::size_t worker) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return published_; });
    return worker < shares_.size() ? &shares_[worker] : nullptr;
  }
  // The first worker has reached its first entry, or ended.
  void LeadBegun() {
    {
      const std::lock_guard lock(mutex_);
      if (leadBegun_) return;
      leadBegun_ = true;
    }
    changed_.notify_all();
  }
  void AwaitLead() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return leadBegun_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool published_ = false;
  bool leadBegun_ = false;
  std::vector<Share> shares_;
};

// Once one worker is left, and the rest of its work is as a rule the
// archive's largest entry, hands what was written so far to the disk on a
// thread of its own: when every worker but one is done, or when the only
// one left begins a large entry. So the flush before the commit finds
// little left to write. The thread is waited for when this goes.
class EarlyFlush {
 public:
  explicit EarlyFlush(const fs::path& root) : root_(root) {}
  // `workers` have shares of the `entries` (0: not known); told before any
  // of them begins.
  void Expect(std::size_t workers, std::size_t entries) {
    running_ = workers;
    entries_ = entries;
  }
  // Called by each worker with a share as it ends.
  void WorkerDone(const Staging& staging) {
    if (running_.fetch_sub(1) == 2) Start(staging, entries_);
  }
  // Called as a worker begins the large entry `index` of the archive.
  void LargeEntry(const Staging& staging, std::size_t index) {
    if (running_.load() == 1) Start(staging, std::max(entries_, index));
  }

 private:
  // `parts`: how many files and folders the tree has at the least.
  void Start(const Staging& staging, std::size_t parts) {
    if (staging.Stopped() || started_.exchange(true)) return;
    try {
      flush_ = std::jthread(FlushTreeAhead, root_, parts);
    } catch (const std::exception&) {
      // Only a head start: the flush before the commit does it all.
    }
  }

  const fs::path root_;
  std::atomic<std::size_t> running_ = 0;
  std::size_t entries_ = 0;
  std::atomic<bool> started_ = false;
  std::jthread flush_;
};

// One worker: once its share is known, walks the archive with a reader of
// its own and writes the entries of its share with `disk`, skipping the
// others'.
void StageShare(Staging& staging, ShareBoard& board, EarlyFlush& early, std::size_t worker, archive* disk) {
  std::size_t index = 0;
  try {
    const Share* share = board.Await(worker);
    if (share == nullptr) return;
    // Told however the worker ends.
    struct Done {
      ShareBoard& Board;
      EarlyFlush& Early;
      const Staging& staging;
      ~Done() {
        Board.LeadBegun();
        Early.WorkerDone(staging);
      }
    } done{board, early, staging};
    if (worker != 0) board.AwaitLead();
    const Utf8NameScope utf8Names;
    const Result<Reader> opened = OpenArchive(staging.Source(), staging.DecryptCode());
    if (!opened) {
      staging.Failed(share->front().Begin, opened.reason());
      return;
    }
    const Reader& reader = *opened;
    for (const Run& run : *share) {
      for (; index < run.End; ++index) {
        if (staging.Stopped()) return;
        archive_entry* entry = nullptr;
        const int status = Archive().read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF && run.End == kToTheEnd) return;
        if (status != ARCHIVE_OK) {
          // An end before the entries counted is damage too: the file changed.
          staging.Failed(index, WithEngineReason("the archive is damaged", reader.get()));
          return;
        }
        if (index < run.Begin) continue;  // another worker's entry
        if (worker == 0) board.LeadBegun();
        if (Archive().entry_size_is_set(entry) && Archive().entry_size(entry) >= kWriteBehindSize)
          early.LargeEntry(staging, index);
        if (const Result<void> staged = StageEntry(reader.get(), disk, entry, staging); !staged) {
          // A worker stopped by another's failure has nothing to report.
          if (!staging.Stopped()) staging.Failed(index, staged.reason());
          return;
        }
      }
    }
  } catch (const std::exception& error) {
    staging.Failed(index, std::string("the extraction could not go on: ") + error.what());
  }
}

// The workers that pay for `source`, from its end record alone, so that an
// archive one worker writes as fast is not walked an extra time.
unsigned WorkersFor(const fs::path& source) {
  const unsigned configured = configuredWorkers.load();
  if (configured != 0) return configured;
  const std::optional<ZipDirectoryEnd> end = ReadZipDirectoryEnd(source);
  return end ? StagingWorkersFor(*end, UsableProcessors()) : 1;
}

// The share that takes every entry in turn.
std::vector<Share> WholeArchive() { return {Share{Run{0, kToTheEnd, 0}}}; }

// The entries of `source` dealt out by cost among `workers`, with their
// number in `entries`, or why the archive cannot be read. The sizes come
// from the central directory where it can be read alone, else from a walk
// of the headers.
Result<std::vector<Share>> PlanShares(const fs::path& source, const std::string& decryptCode,
                                      unsigned workers, std::size_t& entries) {
  std::optional<std::vector<std::uint64_t>> costs = ReadZipEntrySizes(source);
  if (costs) {
    for (std::uint64_t& cost : *costs) cost += kCostPerEntry;
  } else {
    const Utf8NameScope utf8Names;
    const Result<Reader> reader = OpenArchive(source, decryptCode);
    if (!reader) return reader.failure();
    Result<std::vector<std::uint64_t>> walked = EntryCosts(reader->get());
    if (!walked) return walked.failure();
    costs = std::move(*walked);
  }
  entries = costs->size();
  if (costs->size() <= 1) return WholeArchive();
  return ShareOut(*costs, workers);
}

}  // namespace

void SetStagingWorkers(unsigned workers) { configuredWorkers = workers; }

unsigned StagingWorkersFor(const ZipDirectoryEnd& end, unsigned processors) {
  if (end.Entries < 2) return 1;
  // Counts no archive of this size can hold (every entry takes at least
  // its central header) are a damaged or hostile record: one worker, and the
  // reader says what is wrong.
  if (end.DirectoryBytes > end.FileBytes || end.Entries > end.FileBytes / kCentralHeaderBytes) return 1;
  // The central directory and, about as large, the local headers.
  const std::uint64_t headers = 2 * end.DirectoryBytes;
  const std::uint64_t data = end.FileBytes > headers ? end.FileBytes - headers : 0;
  const std::uint64_t byMemory = 1 + kExtraReadersMemory / (end.Entries * kReaderBytesPerEntry);
  const std::uint64_t most = std::min<std::uint64_t>({processors, kMaxWorkers, byMemory});
  return static_cast<unsigned>(std::clamp<std::uint64_t>(data / kDataPerWorker, 1, most));
}

Result<void> StageArchive(const fs::path& source, const std::string& decryptCode, const fs::path& root,
                          const std::atomic<bool>* stop) {
  const unsigned workers = WorkersFor(source);
  // The disk writers are all made here, before any worker runs: making one
  // reads the umask by setting it, which would hand another thread's new
  // files the wrong permissions.
  std::vector<DiskWriter> disks;
  for (unsigned i = 0; i < workers; ++i) {
    DiskWriter& disk = disks.emplace_back(Archive().write_disk_new());
    if (!disk) return Fail("out of memory");
    // The names are checked before they are joined to the staging folder,
    // link entries are refused, and the staging folder is new, private to
    // its owner and reached by its real path: no entry can meet a link
    // there, so the writer's own link check (a walk of every entry's path
    // from "/") is left off. It still refuses "..".
    Archive().write_disk_set_options(disk.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  }
  Staging staging(source, decryptCode, root, stop);
  ShareBoard board;
  if (workers <= 1) {
    // One worker is all that pays: no plan, and no thread of its own.
    EarlyFlush early(root);
    early.Expect(1, 0);
    board.Publish(WholeArchive());
    StageShare(staging, board, early, 0, disks[0].get());
  } else {
    // Every share has a thread, started while this one plans; the shares
    // whose thread cannot be started are staged here afterwards.
    EarlyFlush early(root);
    std::vector<std::jthread> threads;
    std::vector<std::size_t> here;
    for (std::size_t i = 0; i < workers; ++i) {
      try {
        threads.emplace_back(StageShare, std::ref(staging), std::ref(board), std::ref(early), i,
                             disks[i].get());
      } catch (const std::system_error&) {
        here.push_back(i);
      }
    }
    std::size_t entries = 0;
    Result<std::vector<Share>> shares = PlanShares(source, decryptCode, workers, entries);
    const bool planned = shares.ok();
    if (planned) early.Expect(shares->size(), entries);
    board.Publish(planned ? std::move(*shares) : std::vector<Share>());
    if (!planned) return shares.failure();
    for (const std::size_t i : here) StageShare(staging, board, early, i, disks[i].get());
  }
  if (staging.StopAsked()) return Fail("the upgrade was stopped before the archive was put in place");
  if (staging.Stopped()) return Fail(staging.Why());
  // Closing sets the times and modes of the folders, now that no worker
  // writes into them any more.
  for (DiskWriter& disk : disks) {
    if (Archive().write_close(disk.get()) != ARCHIVE_OK)
      return Fail(WithEngineReason("the extracted folders cannot be finished", disk.get()));
  }
  return {};
}
