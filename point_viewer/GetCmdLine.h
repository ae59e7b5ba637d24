#pragma once
// The viewer's command line: up to five arguments are kept (the first is opened as layer 1); each
// one past them is dropped with a message. The framework's own handling of arguments (opening
// files, printing) is not used.
#include <string>
#include <vector>

namespace pollenar {

class GetCmdLine {
public:
    static constexpr int kMaxArgs = 5;

    // One argument, in order. Returns the message for an argument that is dropped, else empty.
    std::string ParseParam(const std::string& argument);
    int GetCount() const { return static_cast<int>(kept_.size()); }
    int Seen() const { return seen_; }
    // Null when i is not below the number kept.
    const char* GetArg(int i) const;

private:
    std::vector<std::string> kept_;
    int seen_ = 0;
};

}  // namespace pollenar
