/*
 * Maps Windows-style paths onto the local file system, with each drive letter becoming a folder
 * under the root. The path is built one component at a time, and each is matched against the
 * folder built so far, so names differing only in case still find existing entries.
 */
#include "platform/PathMap.h"

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

namespace platform {
namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The existing entry of `folder` whose name equals `name` ignoring case, else `name` itself.
std::string ExistingSpelling(const std::filesystem::path& folder, const std::string& name)
{
    std::error_code ec;
    // An exact match wins over entries that differ only in case.
    if (std::filesystem::exists(folder / name, ec))
        return name;
    // If the folder cannot be opened, ec is set and the loop does not run, so a path that does not
    // exist yet keeps the caller's spelling.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string candidate = entry.path().filename().string();
        if (EqualsIgnoringCase(candidate, name))
            return candidate;
    }
    return name;
}

std::vector<std::string> SplitComponents(std::string_view path)
{
    std::vector<std::string> parts;
    std::string current;
    for (char c : path) {
        if (c == '\\' || c == '/') {
            // Skipping empty parts makes doubled, leading and trailing separators disappear.
            if (!current.empty())
                parts.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty())
        parts.push_back(std::move(current));
    return parts;
}

}  // namespace

std::filesystem::path KvdRoot()
{
    if (const char* root = std::getenv("KVD_ROOT"); root && *root)
        return root;
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / "kvd";
    return "kvd";
}

std::filesystem::path MapPath(std::string_view windowsPath)
{
    const bool hasDrive = windowsPath.size() >= 2 && windowsPath[1] == ':' &&
                          std::isalpha(static_cast<unsigned char>(windowsPath[0]));
    std::filesystem::path result;
    std::string_view rest = windowsPath;
    if (hasDrive) {
        // With KVD_ROOT=/srv/kvd, "c:\data\\x.log" becomes /srv/kvd/C/data/x.log; "c:data" maps
        // just like "c:\data".
        result = KvdRoot() / std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(windowsPath[0]))));
        rest.remove_prefix(2);
    } else if (!windowsPath.empty() && (windowsPath[0] == '/' || windowsPath[0] == '\\')) {
        result = "/";
    }
    for (const std::string& part : SplitComponents(rest)) {
        if (part == ".")
            continue;
        // The result is empty only at the start of a relative path; that first component is taken
        // as spelled, without a lookup.
        result /= result.empty() ? part : ExistingSpelling(result, part);
    }
    return result;
}

}  // namespace platform
