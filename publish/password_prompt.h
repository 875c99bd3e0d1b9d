// Asking the maker for a password on the terminal, without echo.
#pragma once

#include <optional>
#include <string>

/// Shows `prompt` on the terminal (not on standard output, which may be a
/// log) and reads one line there with echo off; the line end is not kept.
/// Nothing when the program has no terminal or the read fails.
std::optional<std::string> PromptPassword(const std::string& prompt);
