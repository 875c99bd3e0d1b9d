// The settings file's privacy check against real access lists.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "settings/settings.h"
#include "tests/support/temp_folder.h"

namespace {

struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};

// The file's owner, in the string form access list texts take.
std::string OwnerOf(const std::string& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                            nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    throw std::runtime_error("no owner for " + path);
  const std::unique_ptr<void, LocalFreer> held(descriptor);
  char* text = nullptr;
  if (!ConvertSidToStringSidA(owner, &text)) throw std::runtime_error("owner not convertible");
  const std::unique_ptr<void, LocalFreer> heldText(text);
  return text;
}

// Replaces the file's access list by `dacl` (an access list text with "ME"
// standing for the owner), protected from what the folder passes on.
void SetAccessList(const std::string& path, std::string dacl) {
  const std::string owner = OwnerOf(path);
  for (std::size_t at; (at = dacl.find("ME")) != std::string::npos;) dacl.replace(at, 2, owner);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(dacl.c_str(), SDDL_REVISION_1, &descriptor,
                                                            nullptr))
    throw std::runtime_error("bad access list text " + dacl);
  const std::unique_ptr<void, LocalFreer> held(descriptor);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL list = nullptr;
  GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted);
  const DWORD status = SetNamedSecurityInfoA(const_cast<char*>(path.c_str()), SE_FILE_OBJECT,
                                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                             nullptr, nullptr, list, nullptr);
  if (status != ERROR_SUCCESS) throw std::runtime_error("access list not set: " + std::to_string(status));
}

// How many entries the file's access list has as read back.
DWORD EntryCount(const std::string& path) {
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &list,
                            nullptr, &descriptor) != ERROR_SUCCESS)
    throw std::runtime_error("no access list for " + path);
  const std::unique_ptr<void, LocalFreer> held(descriptor);
  return list != nullptr ? list->AceCount : 0;
}

struct AccessCase {
  const char* what;
  const char* dacl;
  bool isPrivate;
};

TEST(SettingsAccessList, OnlyTheOwnerSystemAndAdministratorsMayReadOrWrite) {
  const TempFolder folder;
  const std::string path = (folder.Path() / "tarvik.conf").string();
  std::ofstream(path) << "server = host,user,TopSecret\n";
  // Wine keeps no access list: it answers one made from the file's Unix mode
  // (SYSTEM, the owner, everyone for the "others" bits) and maps a list set
  // into mode bits as best it can. scripts/test-windows checks that answer
  // through the program: a settings file of mode 0644 is refused, 0600 read.
  SetAccessList(path, "D:P(A;;FA;;;ME)");
  if (EntryCount(path) != 1) GTEST_SKIP() << "this system does not keep the access list set on a file";
  const AccessCase cases[] = {
      {"the owner alone", "D:P(A;;FA;;;ME)", true},
      {"with SYSTEM and the Administrators", "D:P(A;;FA;;;ME)(A;;FA;;;SY)(A;;FA;;;BA)", true},
      {"through the owner's placeholder", "D:P(A;;FA;;;OW)", true},
      {"everyone may read", "D:P(A;;FA;;;ME)(A;;FR;;;WD)", false},
      {"the machine's users may read", "D:P(A;;FA;;;ME)(A;;GR;;;BU)", false},
      {"signed-in users may write", "D:P(A;;FA;;;ME)(A;;FW;;;AU)", false},
      {"everyone may only see its attributes", "D:P(A;;FA;;;ME)(A;;0x80;;;WD)", true},
      {"everyone denied", "D:P(D;;FA;;;WD)(A;;FA;;;ME)", true},
      {"an entry only for files made inside", "D:P(A;;FA;;;ME)(A;OIIO;FR;;;WD)", true},
      {"no access list at all", "D:NO_ACCESS_CONTROL", false},
  };
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(c.what);
    SetAccessList(path, c.dacl);
    EXPECT_EQ(IsPrivateToOwner(path), c.isPrivate);
  }
  // The refusal says how to fix it and never shows the password.
  SetAccessList(path, "D:P(A;;FA;;;ME)(A;;FR;;;WD)");
  try {
    LoadSettings(path);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& error) {
    const std::string what = error.what();
    EXPECT_NE(what.find("icacls \"" + path + "\" /inheritance:r"), std::string::npos) << what;
    EXPECT_EQ(what.find("TopSecret"), std::string::npos) << what;
  }
  SetAccessList(path, "D:P(A;;FA;;;ME)");
  EXPECT_NO_THROW(LoadSettings(path));
}

}  // namespace
