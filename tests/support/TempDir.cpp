/*
 * Creates uniquely named temporary folders and points KVD_ROOT at one for an object's lifetime.
 */
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <unistd.h>

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "kvd-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` then holds the real name.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary folder");
    path_ = pattern;
}

TempDir::~TempDir()
{
    // With an error code the removal does not throw out of the destructor on a file system error.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

ScopedKvdRoot::ScopedKvdRoot()
{
    if (const char* old = std::getenv("KVD_ROOT"))
        previous_ = old;
    setenv("KVD_ROOT", dir_.Path().c_str(), 1);
}

ScopedKvdRoot::~ScopedKvdRoot()
{
    // This runs before dir_ is destroyed, so KVD_ROOT is restored while the folder still exists. A
    // variable that was unset becomes unset again, not empty.
    if (previous_)
        setenv("KVD_ROOT", previous_->c_str(), 1);
    else
        unsetenv("KVD_ROOT");
}
