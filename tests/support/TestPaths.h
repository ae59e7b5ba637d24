#pragma once
// Where the tests find the source tree, the build folder (screenshots, the npm readers) and
// the shared sample data. The environment variables of the same names override the folders
// the build was configured with.
#include <cstdlib>
#include <filesystem>

namespace testpaths {

inline std::filesystem::path FromEnvironment(const char* name, const char* configured)
{
    const char* value = std::getenv(name);
    return std::filesystem::path(value && *value ? value : configured);
}

inline std::filesystem::path SourceDir() { return FromEnvironment("KVD_SOURCE_DIR", KVD_TEST_SOURCE_DIR); }
inline std::filesystem::path BinaryDir() { return FromEnvironment("KVD_BINARY_DIR", KVD_TEST_BINARY_DIR); }
inline std::filesystem::path SharedDir() { return FromEnvironment("KVD_SHARED_DIR", KVD_TEST_SHARED_DIR); }

}  // namespace testpaths
