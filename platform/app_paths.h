// The install folders of the products, as registered under the App Paths key.
#pragma once

#include <string>

/// Reads HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\App Paths.
/// On Windows that is the registry itself; elsewhere it is a registry export
/// file (the format the Windows registry editor writes) at `registryFile`.
class AppPaths {
 public:
  /// `registryFile` is the registry export file standing in for the registry
  /// where there is none; Windows builds ignore it.
  explicit AppPaths(std::string registryFile);

  /// The "Path" value of the App Paths key `name`, as stored (expandable
  /// strings unexpanded, up to the first NUL), or "" when there is no such key
  /// or value. Key and value names match without regard to letter case.
  /// Throws std::runtime_error "Invalid data type for 'Path'" for a value that
  /// is neither a string nor an expandable string, and an error naming the
  /// file and line for a registry file that cannot be parsed.
  std::string GetAppPath(const std::string& name) const;

  /// Where the entries are looked up, for a message that says where nothing
  /// was found: on Windows the App Paths key; elsewhere the registry file,
  /// with its full name and, when there is no such file, a note that says so
  /// and how to name another one.
  std::string Where() const;

 private:
  std::string registryFile_;
};
