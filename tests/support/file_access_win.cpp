/*
 * Extends a file's access list in three steps: read the current list, merge an entry for Everyone
 * into a new one, and write that back. The two public functions differ only in the rights they
 * pass, and a step that fails throws.
 */
#include "tests/support/file_access.h"

#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <memory>
#include <stdexcept>

namespace {

// Lets unique_ptr free what the security calls allocate, also when a later step throws.
struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};

// Adds an entry for Everyone with `rights` to the access list of `file`.
void GrantEveryone(const std::filesystem::path& file, DWORD rights) {
  const std::wstring path = file.wstring();
  PACL current = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &current, nullptr, &descriptor) != ERROR_SUCCESS)
    throw std::runtime_error("cannot read the access list of " + file.string());
  // `current` points into this descriptor, which must therefore live until SetEntriesInAclW has
  // read the list.
  const std::unique_ptr<void, LocalFreer> heldDescriptor(descriptor);
  wchar_t everyone[] = L"EVERYONE";
  EXPLICIT_ACCESS_W access{};
  access.grfAccessPermissions = rights;
  // GRANT_ACCESS adds to the rights Everyone already has, where SET_ACCESS would replace them.
  access.grfAccessMode = GRANT_ACCESS;
  access.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  access.Trustee.ptstrName = everyone;
  PACL opened = nullptr;
  if (SetEntriesInAclW(1, &access, current, &opened) != ERROR_SUCCESS)
    throw std::runtime_error("cannot extend the access list of " + file.string());
  const std::unique_ptr<void, LocalFreer> heldList(opened);
  if (SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, opened, nullptr) != ERROR_SUCCESS)
    throw std::runtime_error("cannot set the access list of " + file.string());
}

}  // namespace

void LetEveryoneRead(const std::filesystem::path& file) { GrantEveryone(file, GENERIC_READ); }

void LetEveryoneWrite(const std::filesystem::path& file) {
  GrantEveryone(file, GENERIC_READ | GENERIC_WRITE);
}
