#include "tests/sensor_controller/ControllerProcess.h"

#include "devices/LaserPulse.h"
#include "tests/support/FreePorts.h"
#include "tests/support/SimSensorConfig.h"

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

using Clock = std::chrono::steady_clock;

// The controller's base, base + 1 and base + 2.
uint16_t FreeBasePort() { return FreeLoopbackPorts(3); }

// The program run: the one built beside the tests, or KVD_TEST_EC_QX (another build of it, to
// show what a test finds there).
std::string ProgramPath()
{
    const char* other = std::getenv("KVD_TEST_EC_QX");
    return other && *other ? other : EC_QX_PATH;
}

}  // namespace

ControllerProcess::ControllerProcess(std::filesystem::path kvdRoot) : root_(std::move(kvdRoot)), child_(ProgramPath())
{
    // KVD_COMn: an in-process simulator of an earlier test points it at its own (by now closed)
    // pseudo-terminal; the child makes its own simulated devices.
    for (const char* prefix : {"KVD_ROOT=", "KVD_EC_", "KVD_ALLOW_", "KVD_TIME_SCALE=", "KVD_COM"})
        child_.DropEnvironment(prefix);
}

bool ControllerProcess::Start()
{
    basePort_ = fixedBasePort_ != 0 ? fixedBasePort_ : FreeBasePort();
    if (basePort_ == 0)
        return false;
    child_.SetEnvironment("KVD_ROOT", root_.string());
    child_.SetEnvironment("KVD_EC_BASE_PORT", std::to_string(basePort_));
    child_.SetEnvironment("KVD_EC_BIND_ADDRESS", "127.0.0.1");
    return child_.Start();
}

bool FakeGui::Connect(uint16_t basePort, std::chrono::milliseconds timeout)
{
    return client_.Connect("127.0.0.1", basePort, timeout);
}

std::optional<ReceivedPacket> FakeGui::Receive(std::chrono::milliseconds timeout)
{
    std::optional<TopsideClient::ReceivedPacket> received = client_.ReadPacket(timeout);
    if (!received)
        return std::nullopt;
    ReceivedPacket packet;
    packet.when = Clock::now();
    packet.type = received->header.GetType();
    packet.lengthField = received->header.GetPayloadLength();
    packet.payload.assign(received->bytes.begin() + PacketHdr::kSize, received->bytes.end());
    return packet;
}

bool FakeGui::WaitForText(const std::string& fragment, std::chrono::milliseconds timeout,
                          std::vector<std::string>* texts)
{
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto packet = Receive(left);
        if (!packet)
            return false;
        if (packet->type != 0x0D02)
            continue;
        const std::string text = TextOf(*packet);
        if (texts)
            texts->push_back(text);
        if (text.find(fragment) != std::string::npos)
            return true;
    }
    return false;
}

void FakeGui::Close()
{
    client_.Close();
}

std::string TextOf(const ReceivedPacket& packet)
{
    if (packet.payload.size() < 126)
        return {};
    const char* text = reinterpret_cast<const char*>(packet.payload.data() + 2);
    return std::string(text, strnlen(text, 124));
}

void WriteFile(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

void WriteGoodParameterFiles(const std::filesystem::path& root, const std::string& serial)
{
    // The simulated sensor's files with the factory file's stock calibration values.
    SimSensorConfig config;
    config.serialNumber = serial;
    config.t1WaterNs = 4.0;
    config.ffWater = 0.98;
    config.t1AirNs = 4.0;
    config.ffAir = 1.0;
    WriteSimSensorConfig(root, config, true);
    // The simulated head's matched-filter template, as scripts/sim-sensor provides it.
    devices::WriteMatchedFilterPulse(SimSensorConfigFolder(root) / "mf_pulse.bin");
}
