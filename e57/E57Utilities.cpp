/*
 * Hands out the version constants and the exception class's error texts; it keeps no state, so
 * instances are interchangeable.
 */
#include "e57/E57Utilities.h"

#include "e57/E57Types.h"

namespace e57 {

void E57Utilities::getVersions(int& astmMajor, int& astmMinor, std::string& libraryId) const {
    astmMajor = E57_FORMAT_MAJOR;
    astmMinor = E57_FORMAT_MINOR;
    libraryId = E57_LIBRARY_ID;
}

std::string E57Utilities::errorCodeToString(ErrorCode code) const { return E57Exception::codeText(code); }

}  // namespace e57
