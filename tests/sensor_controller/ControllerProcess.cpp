#include "tests/sensor_controller/ControllerProcess.h"

#include "devices/LaserPulse.h"
#include "tests/support/SimSensorConfig.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <random>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Three consecutive free loopback ports, the controller's base, base + 1 and base + 2. They are
// taken below the kernel's range of automatic ports: a port from that range may be handed to
// any outgoing connection of a test running beside this one before the controller binds it.
uint16_t FreeBasePort()
{
    static std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> candidates(20000, 32700);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto base = static_cast<uint16_t>(candidates(pick));
        auto first = platform::Socket::Listen("127.0.0.1", base, 1);
        auto second = first ? platform::Socket::Listen("127.0.0.1", base + 1, 1) : nullptr;
        auto third = second ? platform::Socket::Listen("127.0.0.1", base + 2, 1) : nullptr;
        if (third)
            return base;
    }
    return 0;
}

}  // namespace

ControllerProcess::ControllerProcess(std::filesystem::path kvdRoot) : root_(std::move(kvdRoot)) {}

ControllerProcess::~ControllerProcess()
{
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (reader_.joinable())
        reader_.join();
}

void ControllerProcess::SetEnvironment(const std::string& name, const std::string& value)
{
    extraEnvironment_.emplace_back(name, value);
}

bool ControllerProcess::Start()
{
    basePort_ = fixedBasePort_ != 0 ? fixedBasePort_ : FreeBasePort();
    if (basePort_ == 0)
        return false;
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return false;

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        // KVD_COMn: an in-process simulator of an earlier test points it at its own (by now
        // closed) pseudo-terminal; the child makes its own simulated devices.
        if (entry.starts_with("KVD_ROOT=") || entry.starts_with("KVD_EC_") ||
            entry.starts_with("KVD_ALLOW_") || entry.starts_with("KVD_TIME_SCALE=") || entry.starts_with("KVD_COM"))
            continue;
        env.push_back(entry);
    }
    for (const auto& [name, value] : extraEnvironment_)
        env.push_back(name + "=" + value);
    env.push_back("KVD_ROOT=" + root_.string());
    env.push_back("KVD_EC_BASE_PORT=" + std::to_string(basePort_));
    env.push_back("KVD_EC_BIND_ADDRESS=127.0.0.1");
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::string program = EC_QX_PATH;
    std::vector<char*> argv{program.data()};
    for (std::string& argument : arguments_)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        pid_ = -1;
        return false;
    }
    outFd_ = pipeFds[0];
    reader_ = std::thread([this] { ReadOutput(outFd_); });
    return true;
}

void ControllerProcess::ReadOutput(int fd)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            std::lock_guard lock(mutex_);
            output_.append(buffer, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // the child and every copy of its stdout are gone
        }
    }
    close(fd);
}

bool ControllerProcess::WaitForOutput(const std::string& fragment, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (Output().find(fragment) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Output().find(fragment) != std::string::npos;
}

std::string ControllerProcess::Output() const
{
    std::lock_guard lock(mutex_);
    return output_;
}

void ControllerProcess::Signal(int signalNumber)
{
    if (pid_ > 0 && !exited_)
        kill(pid_, signalNumber);
}

std::optional<int> ControllerProcess::WaitForExit(std::chrono::milliseconds timeout)
{
    if (pid_ <= 0)
        return std::nullopt;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exited_ = true;
            if (reader_.joinable())
                reader_.join();
            if (WIFEXITED(status))
                return WEXITSTATUS(status);
            return 128 + WTERMSIG(status);
        }
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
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
