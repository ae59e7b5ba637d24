// NX_EC as its operator runs it: two heads as two processes on loopback, each with its own
// KVD_ROOT and ports, and the NX peer as the GUI of both.
#include "tests/support/BoundedWait.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FreePorts.h"
#include "tests/support/NXPeer.h"
#include "tests/support/TempDir.h"
#include "tests/twohead_controller/HeadFiles.h"
#include "twohead_controller/NXParams.h"
#include "utils/NumberText.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

using namespace std::chrono_literals;

namespace {

// Members are destroyed in reverse order, so process goes before root: the child's object is gone
// before the directory its KVD_ROOT names.
struct HeadProcess {
    TempDir root;
    NXPeer::Ports ports;
    std::unique_ptr<ChildProcess> process;
};

// Starts NX_EC on its own free ports with the parameter file text; the clock runs 10 times
// faster so its 10 s waits pass in one, unless `timeScale` is empty (the real clock).
bool StartHead(HeadProcess& head, const std::string& fileText, const std::string& timeScale = "10")
{
    // The result is taken as the first of three consecutive ports, with 0 meaning that none were
    // found.
    const uint16_t base = FreeLoopbackPorts(3);
    if (base == 0)
        return false;
    // Adding to a uint16_t yields an int, which braces refuse to narrow, hence the casts; a base
    // of 40000 gives 40000, 40001 and 40002.
    head.ports = {base, static_cast<uint16_t>(base + 1), static_cast<uint16_t>(base + 2)};
    WriteHeadFile(head.root.Path(), fileText);
    head.process = std::make_unique<ChildProcess>(NX_EC_PATH);
    // Clearing comes before any setting is made, so that a KVD_ value in the shell running the
    // tests cannot change how the head behaves.
    head.process->DropEnvironment("KVD_");
    head.process->SetEnvironment("KVD_ROOT", head.root.Path().string());
    if (!timeScale.empty())
        head.process->SetEnvironment("KVD_TIME_SCALE", timeScale);
    head.process->SetEnvironment("KVD_NX_DATA_PORT", std::to_string(head.ports.data));
    head.process->SetEnvironment("KVD_NX_CONTROL_PORT", std::to_string(head.ports.control));
    head.process->SetEnvironment("KVD_NX_TEXT_PORT", std::to_string(head.ports.text));
    return head.process->Start();
}

// The record the head builds from its file, built here by the same parameter set.
std::array<uint8_t, 460> RecordOf(const std::filesystem::path& root)
{
    // The old value is copied into saved at once, because setenv may invalidate the pointer getenv
    // returned. Afterwards previous is only tested for null, not read through.
    const char* previous = std::getenv("KVD_ROOT");
    const std::string saved = previous ? previous : "";
    // NXParams finds its file through this process's own environment, so the variable has to name
    // the head's directory before the parameter set is used. The change is seen by the whole test
    // process until it is put back below.
    setenv("KVD_ROOT", root.c_str(), 1);
    NXParams params;
    HeadParameters record = DefaultHeadParameters();
    params.ReadRecord(record, false);
    // A variable that was not set before is removed rather than restored as an empty string, which
    // would be a different state for later tests.
    if (previous)
        setenv("KVD_ROOT", saved.c_str(), 1);
    else
        unsetenv("KVD_ROOT");
    return HeadParametersBytes(record);
}

// The count is a 32-bit value at a byte offset in the block; memcpy reads it without needing that
// offset to be aligned.
uint32_t RequestCount(const std::array<uint8_t, nxstatus::kBlockSize>& block)
{
    uint32_t count = 0;
    std::memcpy(&count, block.data() + nxstatus::kStatusRequestCount, 4);
    return count;
}

}  // namespace

// One long session, whose steps depend on each other: the request counts expected near the end
// include the requests made in the first loop. A status request added anywhere shifts every later
// count for that head.
TEST(NXECProcess, TwoHeadsServeTheirLinksOnLoopback)
{
    HeadProcess heads[2];
    for (int h = 0; h < 2; ++h)
        ASSERT_TRUE(StartHead(heads[h], HeadFileText(h + 1)));
    for (HeadProcess& head : heads)
        ASSERT_TRUE(head.process->WaitForOutput("Korvalunith Embedded Controller, Version 1.15.1", 20s))
            << head.process->Output();

    // Only the configured GUI host is accepted.
    std::unique_ptr<platform::Socket> stranger;
    // The connection is retried until the head listens. The lambda stores the socket outside
    // itself, so the successful connection stays open for the read that follows.
    ASSERT_TRUE(WaitUntil(
        [&] { return (stranger = NXPeer::ConnectFrom("127.0.0.2", "127.0.0.1", heads[0].ports.control)) != nullptr; },
        30s));
    stranger->SetReceiveTimeout(20000);
    std::array<uint8_t, 16> scratch{};
    uint16_t error = 0;
    const long n = stranger->ReceiveSome(scratch, &error);
    // A refused client sees either an orderly close, which reads as 0, or an error such as a
    // reset. Data arriving, or silence until the timeout, means that the head kept the connection.
    EXPECT_TRUE(n == 0 || (n < 0 && error != platform::kSocketTimedOut));
    EXPECT_TRUE(heads[0].process->WaitForOutput("Ethernet: refused a client from 127.0.0.2", 20s));

    NXPeer peers[2];
    for (int h = 0; h < 2; ++h) {
        SCOPED_TRACE(h + 1);
        ASSERT_TRUE(peers[h].Connect("127.0.0.1", heads[h].ports, 30s));
        const std::string done = "Farsweep Sensor Head " + std::to_string(h + 1) + " Initialization Complete";
        // The status checks below expect the initialised flag to be 1, so they must not start
        // before the head has announced that its startup is complete.
        ASSERT_TRUE(peers[h].WaitForText(done, 30s)) << heads[h].process->Output();
        const auto first = peers[h].RequestStatus(10s);
        const auto second = peers[h].RequestStatus(10s);
        ASSERT_TRUE(first && second);
        // The head counts a request before it answers, so the first answer already carries 1.
        EXPECT_EQ(RequestCount(*first), 1u);
        EXPECT_EQ(RequestCount(*second), 2u);
        EXPECT_EQ((*second)[nxstatus::kInitialised], 1);
        EXPECT_EQ((*second)[nxstatus::kControlConnection], 1);
        EXPECT_EQ((*second)[nxstatus::kDataConnection], 1);
        float index = 0.0f;
        std::memcpy(&index, second->data() + nxstatus::kRefractiveIndex, 4);
        EXPECT_FLOAT_EQ(index, 1.33f);

        const auto calibration = peers[h].RequestCalibration(10s);
        ASSERT_TRUE(calibration);
        const auto record = RecordOf(heads[h].root.Path());
        // The length compared is that of the calibration, so it must not exceed the 460 bytes of
        // record, or the comparison would read past the end.
        EXPECT_TRUE(std::equal(calibration->begin(), calibration->end(), record.begin()));
        uint32_t headNumber = 0;
        // Bytes 64 to 67 hold the head number. Checking it apart from the record shows that each
        // link reaches its own head: 1 for the first, 2 for the second.
        std::memcpy(&headNumber, calibration->data() + 64, 4);
        EXPECT_EQ(headNumber, static_cast<uint32_t>(h + 1));
    }

    // Head 1: the GUI goes away and comes back; the count goes on.
    peers[0].Close();
    // Connecting again only after this line keeps the new links from meeting a head that is still
    // taking down the old ones.
    ASSERT_TRUE(heads[0].process->WaitForOutput("Comms::DoDisConnect complete", 30s)) << heads[0].process->Output();
    ASSERT_TRUE(peers[0].Connect("127.0.0.1", heads[0].ports, 30s));
    const auto third = peers[0].RequestStatus(10s);
    ASSERT_TRUE(third);
    // Two requests in the loop and this one make 3, so the counter belongs to the head's run and
    // not to a connection.
    EXPECT_EQ(RequestCount(*third), 3u);

    // Head 2: an unknown request drops its links; they are accepted again.
    NXPacketHeader unknown;
    // The head prints this id in lower-case hex without the leading zero, which is why the text
    // awaited below says 0xb42.
    unknown.id = 0x0B42;
    std::array<uint8_t, 10> bytes{};
    unknown.Write(bytes);
    ASSERT_TRUE(peers[1].SendControlBytes(bytes));
    EXPECT_TRUE(peers[1].ControlClosedByHead(30s));
    // The head says why on whichever text link it has when its text goes out: the old one,
    // read to its end here before this side closes it, or the new one.
    EXPECT_TRUE(peers[1].TextClosedByHead(30s));
    peers[1].Close();
    ASSERT_TRUE(peers[1].Connect("127.0.0.1", heads[1].ports, 30s));
    ASSERT_TRUE(peers[1].WaitForText("Invalid Packet Request: 0xb42.", 30s)) << heads[1].process->Output();
    const auto afterDrop = peers[1].RequestStatus(10s);
    ASSERT_TRUE(afterDrop);
    // Two requests in the loop and this one again make 3: the unknown packet is not counted, and
    // dropping the links does not reset the counter.
    EXPECT_EQ(RequestCount(*afterDrop), 3u);

    // Ctrl+C ends each head in order.
    for (HeadProcess& head : heads) {
        head.process->Signal(SIGINT);
        const auto code = head.process->WaitForExit(60s);
        // This tests whether an exit code arrived within the limit, not its value; a code of 0
        // passes here and is compared on the next line.
        ASSERT_TRUE(code) << head.process->Output();
        EXPECT_EQ(*code, 0);
        EXPECT_NE(head.process->Output().find("Shutting Down EC"), std::string::npos);
        EXPECT_NE(head.process->Output().find("Farsweep Embedded Image is Shutting Down ..."), std::string::npos);
    }
}

// Leaves a required key out of the file and follows the failure through: the error naming the key,
// the restart notice, the shutdown line and exit code 1.
TEST(NXECProcess, FailedStartupSaysSoWaitsAndExitsNonZero)
{
    HeadProcess head;
    ASSERT_TRUE(StartHead(head, HeadFileText(1, {"MF_T0_POSITION"})));
    NXPeer peer;
    // The head waits for its GUI before it looks at the parameter result.
    ASSERT_TRUE(peer.Connect("127.0.0.1", head.ports, 30s));
    ASSERT_TRUE(head.process->WaitForOutput("*** ERROR - SENSOR 1 FAILED TO INITIALIZE - RESTARTING", 30s))
        << head.process->Output();
    const auto code = head.process->WaitForExit(60s);
    ASSERT_TRUE(code) << head.process->Output();
    EXPECT_EQ(*code, 1);
    const std::string output = head.process->Output();
    EXPECT_NE(output.find("ERROR: Parameter: missing in CFG file, Unable to continue MF_T0_POSITION"), std::string::npos);
    // Offsets into the captured output stand for time: the smaller one was printed first.
    EXPECT_LT(output.find("FAILED TO INITIALIZE"), output.find("Farsweep Embedded Image is Shutting Down ..."));
    // This wording, with the key in the middle, may reach the GUI's text link or the head's own
    // output, and either will do. The wait can be short because the head has already exited.
    EXPECT_TRUE(peer.WaitForText("ERROR: Parameter: MF_T0_POSITION is missing in CFG file, Unable to continue", 1s) ||
                output.find("MF_T0_POSITION is missing") != std::string::npos);
}

// No peer connects here, so the head is interrupted while its startup is still pending; the last
// check confirms that it did not report completion on the way out.
TEST(NXECProcess, CtrlCWhileWaitingForTheGuiEndsInOrder)
{
    HeadProcess head;
    ASSERT_TRUE(StartHead(head, HeadFileText(2)));
    // The supervisor reports its wait once the handler is in place.
    ASSERT_TRUE(head.process->WaitForOutput("Comms::DoConnect: 0,0", 30s)) << head.process->Output();
    // Without a handler, SIGINT would end the process by default, with neither the shutdown lines
    // nor exit code 0, so the wait above has to come first.
    head.process->Signal(SIGINT);
    const auto code = head.process->WaitForExit(60s);
    ASSERT_TRUE(code) << head.process->Output();
    EXPECT_EQ(*code, 0);
    const std::string output = head.process->Output();
    EXPECT_LT(output.find("Shutting Down EC"), output.find("Farsweep Embedded Image is Shutting Down ..."));
    EXPECT_EQ(output.find("Initialization Complete"), std::string::npos);
}

TEST(NXECProcess, AnIdleHeadEndsOnCtrlCWithinItsBound)
{
    // Real clock: the shutdown's own pauses take 1.3 s; closing the links adds next to nothing.
    HeadProcess head;
    ASSERT_TRUE(StartHead(head, HeadFileText(1), ""));
    ASSERT_TRUE(head.process->WaitForOutput("Comms::DoConnect: 0,0", 30s)) << head.process->Output();
    // Taken before the signal is sent, so the measured time covers the whole shutdown; the steady
    // clock is not moved by changes to the system time.
    const auto signalled = std::chrono::steady_clock::now();
    head.process->Signal(SIGINT);
    const auto code = head.process->WaitForExit(60s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    ASSERT_TRUE(code) << head.process->Output();
    EXPECT_EQ(*code, 0);
    std::printf("idle NX_EC ended %s s after Ctrl+C (real clock)\n", numtext::Fixed(seconds, 2).c_str());
    // Against pauses of 1.3 s, the limit leaves 3.7 s for a slow machine.
    EXPECT_LT(seconds, 5.0) << "an idle head's teardown";
    std::string output = head.process->Output();
    // Trailing line ends are removed first, or the search for the last line break would find the
    // one after the final line and yield an empty string.
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.pop_back();
    // If there is no line break, rfind returns npos, and adding 1 wraps to 0, so the whole output
    // is compared.
    EXPECT_EQ(output.substr(output.rfind('\n') + 1), "Farsweep Embedded Image is Shutting Down ...") << output;
}

TEST(NXECProcess, SettingsThatAreNotAddressesOrPortsAreRefused)
{
    // Each value breaks a different rule: text after a host name, an address of three parts, a
    // port above 65535, a digit string ending in a letter, and a zero time scale.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"KVD_NX_BIND_ADDRESS", "localhost; rm -rf /"},
        {"KVD_NX_GUI_ADDRESS", "10.0.0"},
        {"KVD_NX_CONTROL_PORT", "70000"},
        {"KVD_NX_TEXT_PORT", "20a"},
        {"KVD_TIME_SCALE", "0"},
    };
    // Every case gets a new process with one bad setting, so the refusal can only be about that
    // one. Exit code 2 sets it apart from the 1 of a failed startup.
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name);
        TempDir root;
        ChildProcess process(NX_EC_PATH);
        process.DropEnvironment("KVD_");
        process.SetEnvironment("KVD_ROOT", root.Path().string());
        process.SetEnvironment(name, value);
        ASSERT_TRUE(process.Start());
        const auto code = process.WaitForExit(30s);
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, 2);
        EXPECT_NE(process.Output().find(name + "=" + value + " refused"), std::string::npos) << process.Output();
    }
}
