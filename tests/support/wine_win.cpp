#include "tests/support/wine.h"

#include <windows.h>

// Wine's own ntdll exports its version; Windows' does not.
bool UnderWine() { return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr; }
