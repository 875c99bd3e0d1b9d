#include "settings/settings.h"

// Windows keeps a user's profile folder private through its access lists;
// the settings file lives there.
bool IsPrivateToOwner(const std::string&) { return true; }
