// Windows has no calls relative to an open folder. What stands in for them:
// each folder on the way to a step is opened as itself (a reparse point is
// refused, never followed) and held, without letting others delete it,
// until the step by full path has been taken, so that no folder on the way
// can be renamed or replaced by a link meanwhile. Who owns a file is its
// owner SID, compared with the process token's user and default owner; "no
// one else may write" is an access list that allows writing to no one but
// the owner, the system and the administrators, who can take any file
// anyway. Staging folders are made with such a list of their own, which
// their files inherit.
#include "extract/held_folder.h"

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <utility>

#include "common/file_name.h"
#include "common/native_path.h"

namespace fs = std::filesystem;

namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr) CloseHandle(handle);
  }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};

std::error_code LastError() { return {static_cast<int>(GetLastError()), std::system_category()}; }

std::string Reason() { return std::system_category().message(static_cast<int>(GetLastError())); }

bool IsMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// A part the steps take: a plain name that Windows takes as it stands.
bool IsPlainPart(std::string_view part) {
  return !part.empty() && part != "." && part != ".." && !IsDeviceName(part) &&
         part.find_first_of(std::string_view(":\\\0", 3)) == std::string_view::npos;
}

// Folders are opened with a right that takes part in sharing (listing), so
// that leaving out FILE_SHARE_DELETE keeps them from being renamed or
// removed while they are held.
constexpr DWORD kFolderAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL;
constexpr DWORD kHeldSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;

OwnedHandle OpenAsItself(const fs::path& path, DWORD access, DWORD sharing,
                         DWORD disposition = OPEN_EXISTING) {
  return OwnedHandle(CreateFileW(
      path.c_str(), access, sharing, nullptr, disposition,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

bool Information(HANDLE handle, BY_HANDLE_FILE_INFORMATION& information) {
  return GetFileInformationByHandle(handle, &information) != 0;
}

bool IsLink(const BY_HANDLE_FILE_INFORMATION& information) {
  return (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}
bool IsFolder(const BY_HANDLE_FILE_INFORMATION& information) {
  return (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The folders on the way to the last part of a relative path, held while a
// step is taken, and that part's full path.
class Way {
 public:
  // False, with the last error set, when a part is not a plain name or not
  // a real folder.
  bool Reach(const fs::path& root, std::string_view relative) {
    fs::path at = root;
    std::size_t start = 0;
    for (std::size_t slash; (slash = relative.find('/', start)) != std::string_view::npos;
         start = slash + 1) {
      const std::string_view part = relative.substr(start, slash - start);
      if (!IsPlainPart(part)) return Refuse(ERROR_INVALID_NAME);
      at /= NamePath(part);
      OwnedHandle folder = OpenAsItself(at, kFolderAccess, kHeldSharing);
      if (folder.get() == INVALID_HANDLE_VALUE) return false;
      BY_HANDLE_FILE_INFORMATION information{};
      if (!Information(folder.get(), information)) return false;
      if (IsLink(information)) return Refuse(ERROR_CANT_RESOLVE_FILENAME);
      if (!IsFolder(information)) return Refuse(ERROR_DIRECTORY);
      held_.push_back(std::move(folder));
    }
    const std::string_view leaf = relative.substr(start);
    if (!IsPlainPart(leaf)) return Refuse(ERROR_INVALID_NAME);
    path_ = at / NamePath(leaf);
    return true;
  }
  const fs::path& Path() const { return path_; }

 private:
  static bool Refuse(DWORD error) {
    SetLastError(error);
    return false;
  }

  std::vector<OwnedHandle> held_;
  fs::path path_;
};

// The error a failed walk or step leaves, a link on the way named as such.
std::error_code WayError() {
  if (GetLastError() == ERROR_CANT_RESOLVE_FILENAME)
    return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  return LastError();
}

// A SID of the process token: its user, or the owner it gives new files.
std::vector<BYTE> TokenSid(TOKEN_INFORMATION_CLASS kind) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  const OwnedHandle held(token);
  DWORD size = 0;
  GetTokenInformation(token, kind, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !GetTokenInformation(token, kind, buffer.data(), size, &size)) return {};
  return buffer;
}

PSID SidOf(std::vector<BYTE>& buffer, TOKEN_INFORMATION_CLASS kind) {
  if (buffer.empty()) return nullptr;
  if (kind == TokenUser) return reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  return reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
}

// The running user's SIDs: its own and the default owner of what it makes
// (the administrators, for an elevated administrator).
class RunningUser {
 public:
  RunningUser() : user_(TokenSid(TokenUser)), owner_(TokenSid(TokenOwner)) {}
  bool Is(PSID sid) {
    const PSID user = SidOf(user_, TokenUser);
    const PSID owner = SidOf(owner_, TokenOwner);
    return (user != nullptr && EqualSid(sid, user)) || (owner != nullptr && EqualSid(sid, owner));
  }
  PSID User() { return SidOf(user_, TokenUser); }

 private:
  std::vector<BYTE> user_, owner_;
};

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

// The rights that change a file or what a folder holds.
constexpr ACCESS_MASK kWriting = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                                 DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL |
                                 MAXIMUM_ALLOWED;

// Fit when the object of `handle` belongs to the running user and its
// access list lets no one else change it.
FileCheck TrustOf(HANDLE handle) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                      nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return {FoundFile::Unreadable, "cannot be examined (its owner cannot be read)"};
  const std::unique_ptr<void, LocalFreer> held(descriptor);
  RunningUser user;
  if (owner == nullptr || !user.Is(owner)) return {FoundFile::OtherOwner, "belongs to another user"};
  const FileCheck writable{FoundFile::WritableByOthers, "can be written by other users"};
  if (dacl == nullptr) return writable;  // no list: everyone may do everything
  for (DWORD index = 0; index < dacl->AceCount; ++index) {
    void* entry = nullptr;
    if (!GetAce(dacl, index, &entry)) return writable;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    if (header->AceType == ACCESS_DENIED_ACE_TYPE || header->AceType == SYSTEM_AUDIT_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return writable;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    const PSID sid = &allowed->SidStart;
    if ((allowed->Mask & kWriting) != 0 && !EqualSid(sid, owner) && !user.Is(sid) &&
        !IsWellKnown(sid, WinLocalSystemSid) && !IsWellKnown(sid, WinBuiltinAdministratorsSid) &&
        !IsWellKnown(sid, WinCreatorOwnerSid) && !IsWellKnown(sid, WinCreatorOwnerRightsSid))
      return writable;
  }
  return {};
}

}  // namespace

struct HeldFolder::Handle {
  OwnedHandle folder;
};

struct FolderLock::Handle {
  OwnedHandle file;
};

FolderLock::FolderLock(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
FolderLock::~FolderLock() = default;

Result<FileIdentity> IdentityOf(const fs::path& path) {
  const OwnedHandle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION information{};
  if (file.get() == INVALID_HANDLE_VALUE || !Information(file.get(), information)) {
    return Fail(LastError());
  }
  return FileIdentity{information.dwVolumeSerialNumber,
                      (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
}

HeldFolder::HeldFolder(std::unique_ptr<Handle> handle, fs::path path)
    : handle_(std::move(handle)), path_(std::move(path)) {}
HeldFolder::~HeldFolder() = default;

Result<std::unique_ptr<HeldFolder>> HeldFolder::Open(const fs::path& path) {
  // The folder the caller names, a junction to it included.
  OwnedHandle folder(CreateFileW(path.c_str(), kFolderAccess, kHeldSharing, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION information{};
  if (folder.get() == INVALID_HANDLE_VALUE || !Information(folder.get(), information)) {
    return Fail(LastError());
  }
  if (!IsFolder(information)) {
    return Fail(std::make_error_code(std::errc::not_a_directory));
  }
  return std::unique_ptr<HeldFolder>(
      new HeldFolder(std::make_unique<Handle>(Handle{std::move(folder)}), path));
}

std::unique_ptr<HeldFolder> HeldFolder::OpenChild(std::string_view name, FileCheck& found) const {
  if (!IsPlainPart(name) || name.find('/') != std::string_view::npos) {
    found = {FoundFile::Unreadable, "is not a name of a file"};
    return nullptr;
  }
  const fs::path path = path_ / NamePath(name);
  OwnedHandle folder = OpenAsItself(path, kFolderAccess, kHeldSharing);
  BY_HANDLE_FILE_INFORMATION information{};
  if (folder.get() == INVALID_HANDLE_VALUE || !Information(folder.get(), information)) {
    found = IsMissing(GetLastError())
                ? FileCheck{FoundFile::Missing, ""}
                : FileCheck{FoundFile::Unreadable, "cannot be opened (" + Reason() + ")"};
    return nullptr;
  }
  if (IsLink(information)) {
    found = {FoundFile::Link, "is a symbolic link or another reparse point, which is never followed"};
    return nullptr;
  }
  if (!IsFolder(information)) {
    found = {FoundFile::WrongType, "is not a folder"};
    return nullptr;
  }
  found = {};
  return std::unique_ptr<HeldFolder>(
      new HeldFolder(std::make_unique<Handle>(Handle{std::move(folder)}), path));
}

FileIdentity HeldFolder::Identity() const {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!Information(handle_->folder.get(), information)) return {};
  return {information.dwVolumeSerialNumber,
          (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
}

FileCheck HeldFolder::Trust() const { return TrustOf(handle_->folder.get()); }

Result<std::vector<std::string>> HeldFolder::Names() const {
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((path_ / L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    return Fail(LastError());
  }
  std::vector<std::string> names;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(NameText(fs::path(name)));
  } while (FindNextFileW(search, &found));
  const DWORD last = GetLastError();
  FindClose(search);
  if (last != ERROR_NO_MORE_FILES) {
    return Fail(std::error_code(static_cast<int>(last), std::system_category()));
  }
  return names;
}

FileCheck HeldFolder::ReadOwnFile(std::string_view name, std::size_t bound, std::string& text) const {
  text.clear();
  if (!IsPlainPart(name) || name.find('/') != std::string_view::npos)
    return {FoundFile::Unreadable, "is not a name of a file"};
  // Others may read it meanwhile, not change it.
  const OwnedHandle file = OpenAsItself(path_ / NamePath(name), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ);
  BY_HANDLE_FILE_INFORMATION information{};
  if (file.get() == INVALID_HANDLE_VALUE || !Information(file.get(), information)) {
    if (IsMissing(GetLastError())) return {FoundFile::Missing, ""};
    return {FoundFile::Unreadable, "cannot be opened (" + Reason() + ")"};
  }
  if (IsLink(information))
    return {FoundFile::Link, "is a symbolic link or another reparse point, which is never followed"};
  if (IsFolder(information) || GetFileType(file.get()) != FILE_TYPE_DISK)
    return {FoundFile::WrongType, "is not a regular file"};
  if (FileCheck trust = TrustOf(file.get()); trust.Found != FoundFile::Fit) return trust;
  const std::uint64_t size = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
  const auto tooLarge = [bound] {
    return FileCheck{FoundFile::TooLarge, "is larger than " + std::to_string(bound >> 20) + " MiB"};
  };
  if (size > bound) return tooLarge();
  text.resize(static_cast<std::size_t>(size) + 1);
  std::size_t got = 0;
  for (;;) {
    DWORD read = 0;
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(text.size() - got, 1 << 20));
    if (!ReadFile(file.get(), text.data() + got, wanted, &read, nullptr)) {
      text.clear();
      return {FoundFile::Unreadable, "cannot be read (" + Reason() + ")"};
    }
    if (read == 0) break;
    got += read;
    if (got == text.size()) {
      if (got > bound) break;
      text.resize(std::min(bound + 1, text.size() * 2));
    }
  }
  text.resize(got);
  if (got > bound) {
    text.clear();
    return tooLarge();
  }
  return {};
}

Result<HeldFolder::LockAnswer> HeldFolder::TryLock(std::string_view name, bool create,
                                                   std::unique_ptr<FolderLock>& lock) const {
  // Shared for reading, writing and deleting, as FileLock opens it, so that
  // the lock alone keeps another run out.
  OwnedHandle file = OpenAsItself(path_ / NamePath(name), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  create ? OPEN_ALWAYS : OPEN_EXISTING);
  BY_HANDLE_FILE_INFORMATION information{};
  if (file.get() == INVALID_HANDLE_VALUE) {
    if (!create && IsMissing(GetLastError())) return LockAnswer::Missing;
    const std::error_code failed = LastError();
    return Fail(failed.message(), failed);
  }
  if (!Information(file.get(), information) || IsLink(information) || IsFolder(information)) {
    return Fail("not a regular file");
  }
  OVERLAPPED whole{};
  if (!LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                  &whole)) {
    const DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return LockAnswer::Busy;
    const std::error_code failed(static_cast<int>(error), std::system_category());
    return Fail(failed.message(), failed);
  }
  lock =
      std::make_unique<FolderLock>(std::make_unique<FolderLock::Handle>(FolderLock::Handle{std::move(file)}));
  return LockAnswer::Taken;
}

FileFacts HeldFolder::Examine(std::string_view relative, std::error_code& error) const {
  Way way;
  if (!way.Reach(path_, relative)) {
    const bool missing = IsMissing(GetLastError()) || GetLastError() == ERROR_DIRECTORY;
    error = WayError();
    return {fs::file_status(missing ? fs::file_type::not_found : fs::file_type::none), 0};
  }
  return {fs::symlink_status(way.Path(), error), 0};
}

std::optional<std::string> HeldFolder::LinkOnTheWay(std::string_view folder) const {
  fs::path at = path_;
  for (std::size_t start = 0; start < folder.size();) {
    std::size_t end = folder.find('/', start);
    if (end == std::string_view::npos) end = folder.size();
    const std::string_view part = folder.substr(start, end - start);
    if (!IsPlainPart(part)) return std::nullopt;  // refused by every step
    at /= NamePath(part);
    const OwnedHandle opened =
        OpenAsItself(at, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    BY_HANDLE_FILE_INFORMATION information{};
    if (opened.get() == INVALID_HANDLE_VALUE || !Information(opened.get(), information) ||
        !IsFolder(information))
      return std::nullopt;
    if (IsLink(information)) return std::string(folder.substr(0, end));
    start = end + 1;
  }
  return std::nullopt;
}

Result<void> HeldFolder::MakeFolder(std::string_view relative) const {
  Way way;
  if (!way.Reach(path_, relative) || !CreateDirectoryW(way.Path().c_str(), nullptr)) {
    return Fail(WayError());
  }
  return {};
}

Result<void> HeldFolder::RemoveFolder(std::string_view relative) const {
  Way way;
  if (!way.Reach(path_, relative) || !RemoveDirectoryW(way.Path().c_str())) {
    return Fail(WayError());
  }
  return {};
}

Result<void> HeldFolder::RemoveFile(std::string_view relative) const {
  Way way;
  if (!way.Reach(path_, relative) || !DeleteFileW(way.Path().c_str())) {
    return Fail(WayError());
  }
  return {};
}

// The file system journals a folder's entries itself.
Result<void> HeldFolder::FlushFolder(std::string_view) const { return {}; }

Result<void> HeldFolder::Rename(const HeldFolder& from, std::string_view fromPath, const HeldFolder& to,
                                std::string_view toPath) {
  Way source, target;
  if (!source.Reach(from.path_, fromPath) || !target.Reach(to.path_, toPath) ||
      !MoveFileExW(source.Path().c_str(), target.Path().c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Fail(WayError());
  }
  return {};
}

Result<void> HeldFolder::Exchange(const HeldFolder&, std::string_view, const HeldFolder&, std::string_view) {
  return Fail(std::make_error_code(std::errc::not_supported));
}

Result<void> HeldFolder::HardLink(const HeldFolder& existing, std::string_view existingPath,
                                  const HeldFolder& link, std::string_view linkPath) {
  Way source, target;
  if (!source.Reach(existing.path_, existingPath) || !target.Reach(link.path_, linkPath) ||
      !CreateHardLinkW(target.Path().c_str(), source.Path().c_str(), nullptr)) {
    return Fail(WayError());
  }
  return {};
}

Result<void> MakePrivateFolder(const fs::path& path) {
  // Protected from what the parent would pass on: full control for the
  // user, the system and the administrators, inherited by what is made in it.
  RunningUser user;
  LPWSTR sidText = nullptr;
  if (user.User() == nullptr || !ConvertSidToStringSidW(user.User(), &sidText)) {
    return Fail(LastError());
  }
  const std::unique_ptr<void, LocalFreer> heldSid(sidText);
  const std::wstring sddl =
      L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + std::wstring(sidText) + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return Fail(LastError());
  }
  const std::unique_ptr<void, LocalFreer> heldDescriptor(descriptor);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  if (!CreateDirectoryW(path.c_str(), &attributes)) {
    return Fail(GetLastError() == ERROR_ALREADY_EXISTS ? std::make_error_code(std::errc::file_exists)
                                                       : LastError());
  }
  return {};
}

std::string RemoveFolderCommand(const fs::path& folder) { return "rmdir /s /q \"" + PathText(folder) + "\""; }
