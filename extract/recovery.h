// The recovery at the next start: what extractions into an install folder
// left when they were killed or lost power is finished, undone or cleared
// away, acting only on what this program wrote there, for that folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "extract/install_tree.h"

/// Whether a recovery acts on what it finds, or only says what it would do.
enum class RecoveryMode { Act, Preview };

/// Clears away what extractions into the install folder `root` (a full
/// path; its nearest existing parent while it is missing) left when they
/// were killed or lost power, leaving alone the staging folders that a
/// running extraction holds. A staging folder with a journal has its commit
/// completed, or undone when one of its steps cannot be taken (a file made
/// read-only since, say), and is removed; one without a journal had moved
/// nothing and is removed. One text per journal found, saying what was done
/// and why.
///
/// Only what this program wrote for this folder is acted on. A staging
/// folder must be a real folder (a link of that name is passed over) of the
/// running user's that no one else may write to, holding nothing but what
/// staging folders hold; its journal a regular file of the same kind, of at
/// most kMaxJournalBytes, made for this very folder (the same folder by
/// identity, not by name), every name in it confined (PlanNameProblem) and
/// no link on the way to any of them. A journal or a staging folder that
/// fails any of this, or that cannot be read, is refused: one text names
/// the file, says why and what the user can do, and nothing of it is moved
/// or removed, since it may hold the only copy of a replaced file; the next
/// recovery says it again. In RecoveryMode::Preview the same checks are
/// made and nothing is moved, removed, created or locked: one text per
/// journal found says that its commit would be completed, or why it is
/// refused.
std::vector<std::string> RecoverInstallFolder(const std::filesystem::path& root,
                                              const CommitStepHook& hook = {},
                                              RecoveryMode mode = RecoveryMode::Act);
