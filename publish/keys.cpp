/*
 * Reads minisign keys from files and writes new pairs, taking the password from an environment
 * variable, a file or the terminal. Key files and password files both come in through
 * ReadSmallFile, passwords through GetPassword, and new key files go out through WriteNewFile.
 * Failure is an empty or false result with the reason in `error`, so callers look at the result
 * first. File text that holds a secret key is overwritten once it has been parsed or written.
 */
#include "publish/keys.h"

#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include "publish/catalog_text.h"
#include "publish/password_prompt.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxKeyFileSize = 64 * 1024;

std::string Quoted(const fs::path& path) {
  std::string text = "\"";
  text += path.string();
  text += '"';
  return text;
}

// A password that is wiped when it goes.
class Password {
 public:
  explicit Password(std::string text) : text_(std::move(text)) {}
  ~Password() { sodium_memzero(text_.data(), text_.size()); }
  Password(const Password&) = delete;
  Password& operator=(const Password&) = delete;
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

std::optional<std::string> ReadSmallFile(const fs::path& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + Quoted(path) + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string text;
  // One byte more than the limit is asked for, so a file of 65536 bytes passes, while a longer one
  // yields 65537 and is refused below without reading the rest of it.
  text.resize(kMaxKeyFileSize + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  // A file shorter than the buffer sets eofbit and failbit, which is the normal case here; only
  // badbit means that reading went wrong.
  if (in.bad()) {
    error = "cannot read \"" + path.string() + "\"";
    return std::nullopt;
  }
  if (text.size() > kMaxKeyFileSize) {
    error = Quoted(path) + " is too large for a key file";
    return std::nullopt;
  }
  return text;
}

// The password from `source`; on the terminal asked with `prompt`, and a
// second time to confirm it when `confirm`.
std::unique_ptr<Password> GetPassword(const PasswordSource& source, const std::string& prompt, bool confirm,
                                      std::string& error) {
  // The variable wins over the file, and the file over the terminal. A variable that is named but
  // not set is an error and does not fall through to the next source; one set to nothing gives an
  // empty password.
  if (!source.EnvironmentVariable.empty()) {
    const char* value = std::getenv(source.EnvironmentVariable.c_str());
    if (!value) {
      error = "the environment variable " + source.EnvironmentVariable + " is not set";
      return nullptr;
    }
    return std::make_unique<Password>(value);
  }
  if (!source.File.empty()) {
    auto text = ReadSmallFile(source.File, error);
    if (!text) return nullptr;
    // Keeps what stands before the first CR or LF, so "secret\r\n" gives "secret". Without a line
    // end find_first_of returns npos and the whole text is the password.
    auto password = std::make_unique<Password>(text->substr(0, text->find_first_of("\r\n")));
    sodium_memzero(text->data(), text->size());
    return password;
  }
  auto first = PromptPassword(prompt);
  if (!first) {
    error = "there is no terminal to ask for the password: give --password-env or --password-file";
    return nullptr;
  }
  auto password = std::make_unique<Password>(std::move(*first));
  if (confirm) {
    auto again = PromptPassword("Password (once more): ");
    // A second prompt that fails counts as a difference. The comparison comes first because the
    // next line wipes the second entry.
    const bool same = again && *again == password->Text();
    if (again) sodium_memzero(again->data(), again->size());
    if (!same) {
      error = "the two passwords differ";
      return nullptr;
    }
  }
  return password;
}

// Creates `path`, which must not exist yet, with `text`; readable by its
// owner only when `secret`.
bool WriteNewFile(const fs::path& path, const std::string& text, bool secret, std::string& error) {
  struct Closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  // The "x" makes fopen fail with EEXIST when the path is there, so a file that appears after
  // MakeKeyPair's own check is still not overwritten.
  std::unique_ptr<std::FILE, Closer> file(std::fopen(ProgramPath(path).c_str(), "wbx"));
  if (!file) {
    error = errno == EEXIST ? Quoted(path) + " exists already; it is not overwritten"
                            : "cannot create " + Quoted(path) + ": " + std::strerror(errno);
    return false;
  }
  std::error_code ignored;
  // Set while the file is still empty, before the key's text goes in.
  if (secret) fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ignored);
  const bool written = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
  // release() hands the file over so that Closer does not close it a second time. fclose flushes
  // the buffer, so a full disk may show only here; it stands first in the condition to run even
  // when fwrite fell short.
  if (std::fclose(file.release()) != 0 || !written) {
    error = "cannot write " + Quoted(path);
    return false;
  }
  return true;
}

}  // namespace

std::optional<MinisignSecretKey> LoadSecretKey(const fs::path& path, const PasswordSource& source,
                                               std::string& error) {
  auto text = ReadSmallFile(path, error);
  if (!text) return std::nullopt;
  const auto file = ParseMinisignSecretKeyFile(*text);
  sodium_memzero(text->data(), text->size());
  if (!file) {
    error = Quoted(path) + " is not a minisign secret key: " + file.reason();
    return std::nullopt;
  }
  std::unique_ptr<Password> password;
  // An unencrypted key never touches `source`, so nobody is prompted for a password that would not
  // be used; OpenMinisignSecretKey then gets an empty string.
  if (file->Encrypted) {
    password = GetPassword(source, "Password for " + path.string() + ": ", false, error);
    if (!password) return std::nullopt;
  }
  auto key = OpenMinisignSecretKey(*file, password ? password->Text() : std::string());
  if (!key) {
    error = Quoted(path) + ": " + key.reason();
    return std::nullopt;
  }
  return *key;
}

std::optional<MinisignPublicKey> LoadPublicKey(const fs::path& path, std::string& error) {
  auto text = ReadSmallFile(path, error);
  if (!text) return std::nullopt;
  // A minisign.pub's key is its second line; a file of the key line alone
  // (as a client's trusted-key holds it) does too.
  std::string_view line = *text;
  // `line` is a view into `text`, which has to outlive it. A comment line with nothing after it
  // leaves an empty view, which goes to the parser like any other key line.
  if (line.starts_with("untrusted comment:")) {
    const auto end = line.find('\n');
    line = end == std::string_view::npos ? std::string_view{} : line.substr(end + 1);
  }
  line = line.substr(0, line.find('\n'));
  auto key = ParseMinisignPublicKey(line);
  if (!key) {
    error = Quoted(path) + " is not a minisign public key: " + key.reason();
    return std::nullopt;
  }
  return *key;
}

bool MakeKeyPair(const fs::path& secretPath, const fs::path& publicPath, const PasswordSource& source,
                 bool withoutPassword, std::ostream& out, std::string& error) {
  // Both paths are checked before the password is asked for and before anything is written, so an
  // existing public key file does not leave a new secret key without its partner. symlink_status
  // does not follow links, so a dangling link counts as existing too.
  for (const fs::path& path : {secretPath, publicPath}) {
    std::error_code ignored;
    if (fs::exists(fs::symlink_status(path, ignored))) {
      error = Quoted(path) + " exists already; it is not overwritten";
      return false;
    }
  }
  std::unique_ptr<Password> password;
  if (!withoutPassword) {
    password = GetPassword(source, "Password for the new key: ", true, error);
    if (!password) return false;
    // An empty string is what FormatMinisignSecretKey gets below for a key without a password, so
    // an empty password could not be told from --no-password.
    if (password->Text().empty()) {
      error = "an empty password; use --no-password for a key without one";
      return false;
    }
  }
  const MinisignSecretKey key = GenerateMinisignKey();
  std::string secretText = FormatMinisignSecretKey(key, password ? password->Text() : std::string());
  const bool wrote = WriteNewFile(secretPath, secretText, true, error);
  // Wiped before `wrote` is looked at, so that a failed write does not skip it.
  sodium_memzero(secretText.data(), secretText.size());
  if (!wrote) return false;
  if (!WriteNewFile(publicPath, FormatMinisignPublicKey(key.PublicKey()), false, error)) return false;
  out << "Secret key: " << secretPath.string() << (password ? " (encrypted)" : " (not encrypted)")
      << "; keep it safe.\nPublic key: " << publicPath.string()
      << "; a client's trusted-key is its second line.\n";
  return true;
}
