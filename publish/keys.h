// The maker's keys: where the password comes from, reading key files,
// making a new pair.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "signing/minisign.h"
#include "signing/minisign_sign.h"

/// Where a key's password comes from: an environment variable or the first
/// line of a file (build servers), else the terminal.
struct PasswordSource {
  std::string EnvironmentVariable;
  std::filesystem::path File;
};

/// The secret key in the file `path`, decrypted with the password from
/// `source` when it is encrypted (asked for once, only then). Nothing, with
/// the reason in `error`, when the file cannot be read or is not a key, the
/// password cannot be had or is wrong.
std::optional<MinisignSecretKey> LoadSecretKey(const std::filesystem::path& path,
                                               const PasswordSource& source, std::string& error);

/// The public key in the file `path` (a minisign.pub: comment line, key
/// line; or the key line alone). Nothing, with the reason, otherwise.
std::optional<MinisignPublicKey> LoadPublicKey(const std::filesystem::path& path, std::string& error);

/// Makes a new key pair: the secret key encrypted with a password from
/// `source` (asked twice on the terminal), or unencrypted when
/// `withoutPassword`; neither file may exist yet, and the secret one is
/// made readable by its owner only. Prints what it wrote to `out`; false,
/// with the reason in `error`, when it could not.
bool MakeKeyPair(const std::filesystem::path& secretPath, const std::filesystem::path& publicPath,
                 const PasswordSource& source, bool withoutPassword, std::ostream& out, std::string& error);
