#pragma once
// A fresh temporary folder, removed with its contents when the object goes. Tests that touch
// the program folders point KVD_ROOT at one (ScopedKvdRoot).
#include <filesystem>
#include <optional>
#include <string>

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets KVD_ROOT to a temporary folder for the life of the object and restores it afterwards.
class ScopedKvdRoot {
public:
    ScopedKvdRoot();
    ~ScopedKvdRoot();
    const std::filesystem::path& Path() const { return dir_.Path(); }

private:
    TempDir dir_;
    std::optional<std::string> previous_;
};
