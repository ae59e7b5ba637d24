#pragma once
// Free loopback ports for a program a test starts. They are taken below the kernel's range of
// automatic ports: a port from that range may be handed to any outgoing connection of a test
// running beside this one before the program binds it.
//
// A port is free when we look, but the program binds it only later; tests run side by side
// (and several suites on one machine), so each port handed out is also claimed for the life of
// this test process: an flock on a file named after it, which the kernel lets go when the
// process ends, however it ends. Another test's pick passes over claimed ports, and so does a
// later pick of this process.
#include "platform/Socket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace free_ports_detail {

// The claim's file descriptor (kept open while the claim lasts), or -1 when another process,
// or this one, has claimed the port. Without a folder for the claims, the bind check alone
// decides (-2).
inline int Claim(uint16_t port)
{
    static const std::filesystem::path folder = [] {
        std::error_code ec;
        const auto path = std::filesystem::temp_directory_path(ec) / ("kvd-test-ports-" + std::to_string(::getuid()));
        std::filesystem::create_directories(path, ec);
        return path;
    }();
    const int fd = ::open((folder / std::to_string(port)).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return -2;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace free_ports_detail

// `count` consecutive free ports (the first returned), claimed for this process; or 0.
inline uint16_t FreeLoopbackPorts(int count)
{
    static std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> candidates(20000, 32000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto base = static_cast<uint16_t>(candidates(pick));
        std::vector<int> claims;
        std::vector<std::unique_ptr<platform::Socket>> held;
        for (int i = 0; i < count; ++i) {
            const auto port = static_cast<uint16_t>(base + i);
            const int claim = free_ports_detail::Claim(port);
            if (claim == -1)
                break;
            claims.push_back(claim);
            auto socket = platform::Socket::Listen("127.0.0.1", port, 1);
            if (!socket)
                break;
            held.push_back(std::move(socket));
        }
        if (static_cast<int>(held.size()) == count)
            return base;  // the claims stay open
        for (const int claim : claims)
            if (claim >= 0)
                ::close(claim);
    }
    return 0;
}
