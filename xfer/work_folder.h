// The check that a work folder is the user's own before the transfer job
// creates files in it or the controller empties it.
#pragma once

#include <string>

/// Why `folder` (the program's path form, e.g. "Files\") may not be used as
/// a work folder, as a message that names it and says how to fix it; empty
/// when it is a real folder (not a link or another kind of file), owned by
/// the user running the program and not writable by everyone. A missing
/// folder is a problem too: it is made before it is checked. Throws nothing.
std::string WorkFolderProblem(const std::string& folder);
