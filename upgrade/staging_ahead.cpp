#include "upgrade/staging_ahead.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "signing/trust_policy.h"

namespace {

// Archives staged at once. Each waits mostly for the disk (its flush), so a
// few together keep it busy while the archive whose turn it is is committed.
constexpr unsigned kMostWorkers = 4;
// What may be staged ahead of the archive whose turn it is: at most this
// many archives, and of at most this many bytes together (one archive is
// always let in, whatever its size).
constexpr std::size_t kMostAhead = 32;
constexpr std::uint64_t kMostAheadBytes = 256 << 20;

}  // namespace

StagedArchives::StagedArchives(const std::atomic<bool>& stop) : stop_(stop) {
  const std::size_t workers =
      std::min<std::size_t>(kMostWorkers, std::max(1U, std::thread::hardware_concurrency()));
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      workers_.emplace_back(&StagedArchives::Work, this);
    } catch (const std::system_error&) {
      break;  // the ones started do the work; without any, Take stages
    }
  }
}

StagedArchives::~StagedArchives() {
  {
    const std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

std::size_t StagedArchives::Add(Item item) {
  std::size_t index = 0;
  {
    const std::lock_guard lock(mutex_);
    index = items_.size();
    items_.push_back(std::move(item));
    staged_.emplace_back();
    done_.push_back(false);
  }
  changed_.notify_all();
  return index;
}

bool StagedArchives::MayBeginNext() const {
  if (next_ >= items_.size()) return false;
  if (next_ == taken_) return true;
  if (next_ - taken_ >= kMostAhead) return false;
  std::uint64_t bytes = 0;
  for (std::size_t i = taken_; i <= next_; ++i) bytes += items_[i].Bytes;
  return bytes <= kMostAheadBytes;
}

StagedArchives::Staged StagedArchives::StageItem(std::size_t index) const {
  const Item& item = items_[index];
  Staged staged;
  try {
    if (item.CheckPin) staged.Mismatch = TrustPolicy::PinMismatch(item.Pin, item.Archive);
    if (staged.Mismatch.empty())
      staged.Archive =
          std::make_unique<StagedArchive>(item.Archive, item.Destination, item.InstallFolder, &stop_);
  } catch (const std::exception&) {
    staged.Archive.reset();  // out of memory: the line is extracted in its turn
  }
  return staged;
}

void StagedArchives::Work() {
  for (;;) {
    std::size_t index = 0;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return ending_ || MayBeginNext(); });
      if (ending_) return;
      index = next_++;
    }
    Staged staged = StageItem(index);
    {
      const std::lock_guard lock(mutex_);
      done_[index] = true;
      // One passed over meanwhile is removed here, outside the lock.
      if (index >= taken_) staged_[index] = std::move(staged);
    }
    changed_.notify_all();
  }
}

StagedArchives::Staged StagedArchives::Take(std::size_t index) {
  std::vector<Staged> passedOver;
  Staged taken;
  bool stageHere = false;
  {
    std::unique_lock lock(mutex_);
    for (std::size_t i = taken_; i < index; ++i) passedOver.push_back(std::move(staged_[i]));
    taken_ = index;
    next_ = std::max(next_, index);
    if (workers_.empty()) {
      stageHere = true;
      next_ = index + 1;
    } else {
      changed_.notify_all();
      changed_.wait(lock, [&] { return done_[index]; });
      taken = std::move(staged_[index]);
    }
    taken_ = index + 1;
  }
  changed_.notify_all();
  if (stageHere) taken = StageItem(index);
  return taken;
}
