#pragma once
// Free loopback ports for a program a test starts. They are taken below the kernel's range of
// automatic ports: a port from that range may be handed to any outgoing connection of a test
// running beside this one before the program binds it.
#include "platform/Socket.h"

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

// `count` consecutive free ports (the first returned), or 0.
inline uint16_t FreeLoopbackPorts(int count)
{
    static std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> candidates(20000, 32000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto base = static_cast<uint16_t>(candidates(pick));
        std::vector<std::unique_ptr<platform::Socket>> held;
        for (int i = 0; i < count; ++i) {
            auto socket = platform::Socket::Listen("127.0.0.1", static_cast<uint16_t>(base + i), 1);
            if (!socket)
                break;
            held.push_back(std::move(socket));
        }
        if (static_cast<int>(held.size()) == count)
            return base;
    }
    return 0;
}
