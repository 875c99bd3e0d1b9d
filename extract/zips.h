// Extraction of zip archives into a folder.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "extract/install_tree.h"
#include "extract/recovery.h"

/// Extracts every entry of the zip archive `archivePath` below
/// `destination`, a folder at or below the install folder `installFolder`
/// (empty: the destination is the install folder itself). All three are in
/// the program's path form and made absolute against the working folder at
/// the time of the call ("." and ".." resolved, blanks allowed). Entries go
/// under the folder names stored with them; missing folders are created,
/// the destination's own included; existing files are replaced without a
/// question; contents are written as stored. Where an entry's name, or a
/// part of the destination below the install folder, does not exist
/// exactly but one existing name differs from it only in ASCII letter
/// case, that one is written to, as on Windows. Symbolic links that exist
/// below the install folder are followed when they resolve, through
/// whatever chain, inside it. `decryptCode` opens encrypted entries
/// (traditional and AES); empty for none. Nothing is kept from one call to
/// the next.
///
/// True exactly when the whole archive was extracted. False, with nothing
/// shown, for a missing or unreadable archive, a damaged entry (a CRC
/// mismatch included), a wrong or missing decrypt code, a read-only file or
/// a folder in the way of a file, a file in the way of a folder, an
/// existing link that leads outside the install folder or nowhere (the
/// destination's own parts included), a destination outside the install
/// folder, a hostile entry (an absolute name, a ".." part, a symbolic or
/// hard link of any kind, a device or other special file), and any write
/// failure such as a full disk. On failure the destination is left exactly
/// as it was: the entries are written to a staging folder in the install
/// folder first and moved into place only when all of them have been
/// written, and a move that fails midway puts back what was already moved
/// or replaced. A process killed midway leaves a journal from which
/// RecoverInterruptedExtractions finishes or undoes the moves.
///
/// When `stop` is given and becomes true while the entries are being
/// written, the extraction ends there (false, the staged entries removed,
/// nothing moved); once the moves have begun they are finished.
///
/// When `reason` is given it receives, on failure, why in plain words (the
/// entry or file concerned and, where the system or the zip engine gave
/// one, its own text), and the empty string on success.
bool ExtractArchive(const std::string& archivePath, const std::string& destination,
                    const std::string& decryptCode, const std::string& installFolder = "",
                    std::string* reason = nullptr, const std::atomic<bool>* stop = nullptr);

/// An extraction split in two, so that an archive can be unpacked ahead of
/// its turn while an earlier one is put in place: the constructor writes
/// every entry to a staging folder in the install folder and flushes it to
/// the disk, without changing the destination; Commit later moves the
/// entries into place. Together they do what ExtractArchive does, with the
/// same answers (the arguments are the same; no decrypt code). What was
/// staged and not committed is removed when the object goes.
class StagedArchive {
 public:
  /// Stages `archivePath` for `destination` below `installFolder`; a
  /// failure is kept for Commit to answer. `stop` is looked at while the
  /// entries are written and again before the moves begin.
  StagedArchive(const std::string& archivePath, const std::string& destination,
                const std::string& installFolder, const std::atomic<bool>* stop);
  StagedArchive(const StagedArchive&) = delete;
  StagedArchive& operator=(const StagedArchive&) = delete;
  ~StagedArchive();

  /// Puts the staged entries in place, where the destination is found now
  /// (an earlier commit may have made its folders): true when the whole
  /// archive was extracted, else false with `reason` (when given) saying
  /// why, as ExtractArchive. Once only.
  bool Commit(std::string* reason);

 private:
  /// The commit once the stop has been looked at: the moves, or the staging
  /// again where the destination's base has changed since.
  Result<void> CommitStaged();

  std::string archivePath_, destination_, installFolder_;
  const std::atomic<bool>* stop_;
  std::unique_ptr<StagingFolder> staging_;
  /// Where the staging folder was made (the destination's base then).
  std::filesystem::path base_;
  std::string why_;
};

/// What of the extraction engine cannot be loaded, loading it now where it
/// is loaded at its first use (Linux): its library's file name
/// ("libarchive.so.13"), or "NAME function" for a function it lacks.
/// Nothing when it can be used.
std::optional<std::string> MissingExtractionEngine();

/// Finishes or undoes what extractions into `installFolder` (the program's
/// path form) left behind when their process was killed or lost power, and
/// removes their staging folders (see RecoverInstallFolder); one text per
/// interrupted commit, saying which was done and why. In RecoveryMode::Preview
/// nothing on the disk changes; the texts say what would be done.
std::vector<std::string> RecoverInterruptedExtractions(const std::string& installFolder,
                                                       RecoveryMode mode = RecoveryMode::Act);
