// Unpacking the archives of an install phase ahead of their turn.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "extract/zips.h"

/// Stages the archives of an install phase (StagedArchive) on worker
/// threads, in the order they are to be put in place, while the one whose
/// turn it is is committed: the writing of one archive and the flushes to
/// the disk of the next ones overlap, instead of each waiting for the
/// other. What is staged ahead and not yet taken is bounded (a few archives,
/// a few tens of MiB of them), so that the disk holds little more than one
/// unpacked archive beyond what it held before. Whatever has not been taken
/// when the object goes (the phase stopped, the program ending, a line not
/// installed after all) is removed with its staging folder.
class tStagingAhead {
 public:
  /// One archive to stage: the arguments of StagedArchive, and the archive's
  /// size in bytes, which the look-ahead is bounded by.
  struct Item {
    std::string archive;
    std::string destination;
    std::string installFolder;
    std::uint64_t bytes = 0;
  };

  /// Begins staging `items` in their order; `stop` (the run's stop request)
  /// ends a staging under way and keeps what was staged from being committed.
  tStagingAhead(std::vector<Item> items, const std::atomic<bool>& stop);
  tStagingAhead(const tStagingAhead&) = delete;
  tStagingAhead& operator=(const tStagingAhead&) = delete;
  /// Waits for the stagings under way, then removes every staged archive
  /// not taken.
  ~tStagingAhead();

  /// Item `index`, staged, once its staging has ended (it is staged here
  /// when no worker could be started); the items before it that were not
  /// taken are discarded. Each item is taken at most once, in increasing
  /// order. Blocks: meant for a thread beside the event loop.
  std::unique_ptr<StagedArchive> Take(std::size_t index);

 private:
  void Work();
  /// True when the next item may begin: it is the one whose turn it is, or
  /// what is staged ahead leaves room for it.
  bool MayBeginNext() const;
  std::unique_ptr<StagedArchive> StageItem(std::size_t index) const;

  std::vector<Item> items_;
  const std::atomic<bool>& stop_;
  std::vector<std::unique_ptr<StagedArchive>> staged_;
  std::vector<bool> done_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  /// The first item not begun, and the first not taken.
  std::size_t next_ = 0;
  std::size_t taken_ = 0;
  bool ending_ = false;
  std::vector<std::thread> workers_;
};
