#pragma once
// A KVD_ROOT of its own for every test, so the day's log files of the tests never mix.
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

class YsoldeRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* previous = std::getenv("KVD_ROOT");
        hadRoot_ = previous != nullptr;
        if (previous)
            savedRoot_ = previous;
        setenv("KVD_ROOT", root_.Path().c_str(), 1);
    }
    void TearDown() override
    {
        if (hadRoot_)
            setenv("KVD_ROOT", savedRoot_.c_str(), 1);
        else
            unsetenv("KVD_ROOT");
    }

    std::filesystem::path LogFolder() const { return root_.Path() / "C" / "KVD" / "LOG"; }

    // Every line of every Nerix log file, in file-name order.
    std::vector<std::string> LogLines() const
    {
        std::vector<std::filesystem::path> files;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(LogFolder(), ec))
            files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        std::vector<std::string> lines;
        for (const auto& file : files) {
            std::ifstream in(file);
            for (std::string line; std::getline(in, line);)
                lines.push_back(line);
        }
        return lines;
    }

    // Index of the first line at or after `from` that contains `fragment`, or -1.
    int FindLine(const std::string& fragment, int from = 0) const
    {
        const auto lines = LogLines();
        for (size_t i = static_cast<size_t>(from); i < lines.size(); ++i)
            if (lines[i].find(fragment) != std::string::npos)
                return static_cast<int>(i);
        return -1;
    }

    TempDir root_;

private:
    bool hadRoot_ = false;
    std::string savedRoot_;
};
