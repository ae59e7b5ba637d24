#pragma once
// A comma-decimal locale for the tests that prove files never follow the user's locale. The
// German UTF-8 locale is compiled with localedef into a folder under the build tree (LOCPATH),
// so no system locale need be installed; a test skips with the reason when it cannot be made.
#include <string>

namespace commalocale {

// Switches the C library's locale (LC_ALL) to the comma-decimal locale, as Qt's application
// object does from a German user's environment. Empty when done, else why it could not be.
std::string Use();
// Back to the C locale.
void Restore();

}  // namespace commalocale
