#pragma once
// Format and library versions, and texts of error codes.
#include <string>

#include "e57/E57Exception.h"

namespace e57 {

class E57Utilities {
public:
    explicit E57Utilities(const std::string& configuration = "") {}
    void getVersions(int& astmMajor, int& astmMinor, std::string& libraryId) const;
    std::string errorCodeToString(ErrorCode code) const;
};

}  // namespace e57
