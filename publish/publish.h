// tarvik-publish: a release folder becomes the product's folder on the
// update server (catalog, archives, signature), and such a folder is
// checked the way a client will read it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "publish/keys.h"

/// Exit statuses of tarvik-publish.
enum class PublishStatus {
  kDone = 0,
  kRefused = 1,  // a build refused, or a tree with problems
  kUsage = 2,    // the command line was wrong
};

struct BuildRequest {
  std::filesystem::path ReleaseFolder;
  std::string Product;  // the App Paths name, "Sample.exe"
  std::filesystem::path OutTree;
  std::filesystem::path SecretKey;  // empty: no pins, no signature
  PasswordSource Password;
  std::filesystem::path PreviousTree;        // empty: none
  std::optional<std::int64_t> ExpiresAfter;  // seconds after the timestamp
  std::filesystem::path NamesFile;           // empty: none
  std::int64_t Timestamp = 0;                // the catalog's "timestamp:", seconds since 1970
};

/// Writes `OutTree`/<product folder>/ with Catalog.csv, one archive per file
/// and, with a key, the pins and Catalog.csv.minisig. The folder must not
/// exist yet; it appears whole or not at all. Prints one line per file and
/// a summary to `out`, every reason for refusing to `err`.
PublishStatus BuildRelease(const BuildRequest& request, std::ostream& out, std::ostream& err);

struct VerifyRequest {
  std::filesystem::path Tree;
  std::filesystem::path PublicKey;  // empty: signatures and pins are not required
  std::string Product;              // empty: every product folder of the tree
  std::int64_t Now = 0;             // for "expires:"
};

/// Checks the tree as a client reads it; one line per problem, then a
/// summary, to `out`. kDone when there is none.
PublishStatus VerifyTree(const VerifyRequest& request, std::ostream& out);

/// The whole program: `args` without the program's name.
PublishStatus RunPublish(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
