#pragma once
// Saving onto a full disk and being killed in the middle of a write, for the tests of the
// programs' saved files.
//
// FullFileSystem: a folder that is a file system of its own, 64 KiB of memory (tmpfs), which
// Fill() leaves without one free byte. Mounting it needs the right to (root); where that is
// refused Mounted() is false and Why() says why.
//
// The shell texts run a program (the arguments after them: the program, then its own) with no
// byte of any regular file allowed to it: kKilledAtFirstWrite kills it (SIGXFSZ) at its first
// write, in the middle of saving; kRefusedEveryWrite makes every write fail ("File too large"), as
// a full disk does. Output through a pipe (ChildProcess) is not a regular file and still comes.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class FullFileSystem {
public:
    explicit FullFileSystem(std::filesystem::path folder);
    ~FullFileSystem();
    FullFileSystem(const FullFileSystem&) = delete;
    FullFileSystem& operator=(const FullFileSystem&) = delete;

    bool Mounted() const { return mounted_; }
    const std::string& Why() const { return why_; }
    const std::filesystem::path& Path() const { return folder_; }
    // Takes every free byte (a file of its own); true when one more byte can no longer be written.
    bool Fill();

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    std::string why_;
};

inline constexpr const char* kKilledAtFirstWrite = "ulimit -f 0 && exec \"$0\" \"$@\"";
inline constexpr const char* kRefusedEveryWrite = "trap '' XFSZ && ulimit -f 0 && exec \"$0\" \"$@\"";

// The arguments of /bin/sh that run `program` with `arguments` under `shellText`.
std::vector<std::string> UnderShell(const char* shellText, const std::filesystem::path& program,
                                    const std::vector<std::string>& arguments);

// Runs `save` in a child process of this one allowed no byte of any regular file: killed
// (SIGXFSZ) at its first write when `killed`, else with every write refused ("File too large")
// as on a full disk. Returns what `save` returned (its failure said); `signal` gets the signal
// that ended the child (0 when `save` returned).
std::string SaveWithoutRoom(const std::function<std::string()>& save, bool killed, int& signal);
