// The ports the tests hand their programs: free when picked, and kept from every other test
// process (and from later picks of this one) until this process ends.
#include "tests/support/FreePorts.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace {

// Whether another process may claim `port` now: the answer of a forked child.
bool OtherProcessMayClaim(uint16_t port)
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(free_ports_detail::Claim(port) >= 0 ? 0 : 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(FreePorts, PortsHandedOutAreKeptFromOtherTestProcessesAndLaterPicks)
{
    std::set<uint16_t> taken;
    for (int round = 0; round < 20; ++round) {
        const uint16_t base = FreeLoopbackPorts(3);
        ASSERT_NE(base, 0);
        for (uint16_t port = base; port < base + 3; ++port) {
            EXPECT_TRUE(taken.insert(port).second) << "port " << port << " handed out twice";
            // Free to bind: nothing holds it until the program comes.
            EXPECT_NE(platform::Socket::Listen("127.0.0.1", port, 1), nullptr) << port;
        }
    }
    const uint16_t some = *taken.begin();
    EXPECT_FALSE(OtherProcessMayClaim(some));
    // A port no test is handed (above the range picked from) may be claimed; the child's claim
    // ends with it.
    EXPECT_TRUE(OtherProcessMayClaim(32500));
    EXPECT_TRUE(OtherProcessMayClaim(32500));
}
