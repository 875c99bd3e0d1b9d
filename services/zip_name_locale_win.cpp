#include "services/zip_name_locale.h"

// libarchive converts names for the Windows file system itself.
struct Utf8NameScope::State {};

Utf8NameScope::Utf8NameScope() = default;
Utf8NameScope::~Utf8NameScope() = default;
