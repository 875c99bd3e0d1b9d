// The settings file's place and its privacy check on Windows, where a file's
// access list, not a mode, says who may read it.
#include "settings/settings.h"

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace {

struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};

// The rights that let a trustee read the file's data, or change it.
constexpr ACCESS_MASK kReadOrWrite = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_READ |
                                     GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

// Who may hold such rights besides the owner: the system itself and the
// machine's administrators, who can take any file anyway; and the owner
// named by its placeholder.
bool MayRead(PSID sid, PSID owner) {
  return EqualSid(sid, owner) != FALSE || IsWellKnown(sid, WinLocalSystemSid) ||
         IsWellKnown(sid, WinBuiltinAdministratorsSid) || IsWellKnown(sid, WinCreatorOwnerRightsSid);
}

}  // namespace

std::filesystem::path SettingsFolder() {
  const char* appData = std::getenv("APPDATA");
  return std::filesystem::path(appData != nullptr ? appData : "") / "Tarvik";
}

// Reads the file's owner and access list and walks the list: the file is
// private unless an entry that applies to the file itself allows reading or
// writing it to someone else. Denying entries only take rights away and are
// passed over; a missing list (which allows everyone everything) and any
// allowing entry of a kind not known here count as not private.
bool IsPrivateToOwner(const std::string& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl,
                            nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  const std::unique_ptr<void, LocalFreer> held(descriptor);
  if (dacl == nullptr || owner == nullptr) return false;
  for (DWORD index = 0; index < dacl->AceCount; ++index) {
    void* entry = nullptr;
    if (!GetAce(dacl, index, &entry)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    if (header->AceType == ACCESS_DENIED_ACE_TYPE || header->AceType == SYSTEM_AUDIT_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & kReadOrWrite) != 0 && !MayRead(&allowed->SidStart, owner)) return false;
  }
  return true;
}

std::string MakePrivateCommand(const std::string& path) {
  return "icacls \"" + path + "\" /inheritance:r /grant:r \"%USERNAME%:F\"";
}
