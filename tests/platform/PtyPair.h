#pragma once
// A pseudo-terminal pair for serial tests: the test plays the device on the master side, the
// code under test opens SlavePath() as its serial port.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

class PtyPair {
public:
    PtyPair()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            throw std::runtime_error("cannot create a pseudo-terminal");
        char name[128];
        if (ptsname_r(master_, name, sizeof name) != 0)
            throw std::runtime_error("cannot name the pseudo-terminal");
        slavePath_ = name;
        // Keep one slave descriptor open in raw mode so the master never sees a hang-up before
        // the code under test opens the port, and bytes pass unchanged.
        keeper_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio{};
        tcgetattr(keeper_, &tio);
        cfmakeraw(&tio);
        tcsetattr(keeper_, TCSANOW, &tio);
    }
    ~PtyPair()
    {
        CloseMaster();
        if (keeper_ >= 0)
            close(keeper_);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& SlavePath() const { return slavePath_; }
    int Master() const { return master_; }

    // The keeper descriptor shares the slave's input queue: close it once the code under test
    // has opened the port, or it could take bytes meant for the port. Here it only reads when
    // asked, so it is harmless; tests that check exclusivity close it first.
    void CloseKeeper()
    {
        if (keeper_ >= 0)
            close(keeper_);
        keeper_ = -1;
    }

    void Write(const std::string& bytes) const
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                throw std::runtime_error("pty write failed");
            done += static_cast<size_t>(n);
        }
    }

    // The kernel hands bytes written on the master to the slave's input queue on a worker
    // thread, not within write(): a test that reads or purges "what is waiting" first waits
    // until `bytes` are there (the keeper shares the slave's input queue). Bounded.
    bool WaitForSlaveInput(size_t bytes, int timeoutMs = 30000) const
    {
        if (keeper_ < 0)
            return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int queued = 0;
            if (ioctl(keeper_, FIONREAD, &queued) != 0)
                return false;
            if (queued >= 0 && static_cast<size_t>(queued) >= bytes)
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            usleep(2000);
        }
    }

    // Reads what the port wrote, waiting at most timeoutMs for `want` bytes.
    std::string Read(size_t want, int timeoutMs) const
    {
        std::string out;
        while (out.size() < want) {
            pollfd fd{master_, POLLIN, 0};
            if (poll(&fd, 1, timeoutMs) <= 0)
                break;
            char buf[256];
            const ssize_t n = read(master_, buf, std::min(sizeof buf, want - out.size()));
            if (n <= 0)
                break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

    void CloseMaster()
    {
        if (master_ >= 0)
            close(master_);
        master_ = -1;
    }

private:
    int master_ = -1;
    int keeper_ = -1;
    std::string slavePath_;
};
