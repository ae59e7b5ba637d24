#pragma once
// Runs the independent readers of the interoperability tests (npm packages under Node.js,
// installed by scripts/install-deps into <build>/npm) and finds them.
#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/TestPaths.h"

namespace nodetools {

// A shell word that stays one word whatever the path holds.
inline std::string Quote(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The command's standard output (the caller redirects standard error when it wants it).
inline std::string RunCommand(const std::string& command)
{
    std::string out;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    std::array<char, 4096> buffer;
    while (size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
        out.append(buffer.data(), n);
    ::pclose(pipe);
    return out;
}

inline bool NodeAvailable()
{
    return RunCommand("node --version 2>/dev/null").rfind("v", 0) == 0;
}

// The installed package's folder (found by a file it must hold), or empty when missing.
inline std::filesystem::path FindNodeModule(const std::string& package, const std::string& markerFile)
{
    for (const std::filesystem::path& base : {testpaths::BinaryDir() / "npm", testpaths::SourceDir() / "build/npm"}) {
        const std::filesystem::path candidate = base / "node_modules" / package;
        if (std::filesystem::exists(candidate / markerFile))
            return candidate;
    }
    return {};
}

}  // namespace nodetools
