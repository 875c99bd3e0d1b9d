// Unpacking the archives of a run ahead of their turn.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "extract/zips.h"

/// Stages the archives of a run (StagedArchive) on worker threads, in the
/// order they are to be put in place, as they arrive and while the one whose
/// turn it is is committed: the writing of one archive, the flushes to the
/// disk of the next ones and the transfer of those after overlap, instead of
/// each waiting for the other. What is staged ahead and not yet taken is
/// bounded (at most 32 archives, and 256 MiB of them), so that the disk
/// holds at most that much unpacked beyond what it held before. Whatever has
/// not been taken when the object goes (the run stopped or failed, the
/// program ending, a line not installed after all) is removed with its
/// staging folder.
class StagedArchives {
 public:
  /// One archive to stage: the arguments of StagedArchive; the archive's
  /// size in bytes, which the look-ahead is bounded by; and, for a signed
  /// run (`CheckPin`), its line's pin, which the archive is checked against
  /// first (one that does not match is not staged).
  struct Item {
    std::string Archive;
    std::string Destination;
    std::string InstallFolder;
    std::uint64_t Bytes = 0;
    bool CheckPin = false;
    std::string Pin;
  };
  /// What became of an item: its staged archive (nothing when it was
  /// refused, or could not be staged for want of memory) and, when it was
  /// checked, why it does not match its pin (empty when it does).
  struct Staged {
    std::unique_ptr<StagedArchive> Archive;
    std::string Mismatch;
  };

  /// `stop` (the run's stop request) ends a staging under way and keeps what
  /// was staged from being committed.
  explicit StagedArchives(const std::atomic<bool>& stop);
  StagedArchives(const StagedArchives&) = delete;
  StagedArchives& operator=(const StagedArchives&) = delete;
  /// Waits for the stagings under way, then removes every staged archive
  /// not taken.
  ~StagedArchives();

  /// Adds an archive that has arrived, after those added before; its index
  /// for Take.
  std::size_t Add(Item item);
  /// Item `index` once its check and staging have ended (they are done here
  /// when no worker could be started); the items before it that were not
  /// taken are discarded. Each item is taken at most once, in increasing
  /// order. Blocks: meant for a thread beside the event loop.
  Staged Take(std::size_t index);

 private:
  void Work();
  /// True when the next item may begin: it has been added, and it is the
  /// one whose turn it is or what is staged ahead leaves room for it.
  bool MayBeginNext() const;
  Staged StageItem(std::size_t index) const;

  const std::atomic<bool>& stop_;
  /// Never moves an item once added: the workers read them unlocked.
  std::deque<Item> items_;
  std::vector<Staged> staged_;
  std::vector<bool> done_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  /// The first item not begun, and the first not taken.
  std::size_t next_ = 0;
  std::size_t taken_ = 0;
  bool ending_ = false;
  std::vector<std::thread> workers_;
};
