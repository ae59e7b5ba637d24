// A simulated serial unit's answer time: from a request written on the driver's end of the line
// to its whole answer read there, through the device thread and the pseudo-terminal. The
// drivers wait at most 500 ms for an answer (the optics boards, after a 100 ms pause), and must
// get it however busy the host is; here the device thread, the driver's end and 0 or 3 threads
// that never yield share one CPU. `max_us` is the slowest round trip of the run, `max_made_us`
// the latest an answer was made after its request's write; `device_rt` is 1
// when the device thread ran at its real-time priority (a process that may not raise a
// thread's priority runs it at normal priority).
#include "devices/serial/SerialDeviceModel.h"
#include "devices/serial/SerialDeviceSimulator.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Answers "ok:<line>" to every line, as the line-based units do.
class EchoUnit final : public devices::SerialDeviceModel {
public:
    std::optional<std::string> TakeCommand(std::string& pending) override
    {
        const auto end = pending.find('\n');
        if (end == std::string::npos)
            return std::nullopt;
        std::string command = pending.substr(0, end + 1);
        pending.erase(0, end + 1);
        return command;
    }
    std::string Respond(const std::string& command) override
    {
        made.store(std::chrono::steady_clock::now());
        return "ok:" + command;
    }
    std::atomic<std::chrono::steady_clock::time_point> made{};
};

// Opens the slave side raw, as a driver opens its COM port.
int OpenLine(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return fd;
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

// Reads until `count` bytes came; false when none come within 10 s.
bool ReadAnswer(int fd, std::size_t count)
{
    std::size_t got = 0;
    char buffer[64];
    while (got < count) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 10000) <= 0)
            return false;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            got += static_cast<std::size_t>(n);
    }
    return true;
}

void BM_AnswerRoundTrip(benchmark::State& state)
{
    // One CPU for this thread and every thread it starts from here on.
    cpu_set_t saved;
    pthread_getaffinity_np(pthread_self(), sizeof saved, &saved);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);

    std::atomic<bool> stopBusy{false};
    std::vector<std::thread> busy;
    for (int64_t i = 0; i < state.range(0); ++i)
        busy.emplace_back([&] {
            while (!stopBusy.load(std::memory_order_relaxed)) {
            }
        });
    {
        auto unit = std::make_shared<EchoUnit>();
        devices::SerialDeviceSimulator simulator(unit, "echo");
        if (!simulator.Start()) {
            state.SkipWithError(simulator.LastError().c_str());
        } else {
            const int fd = OpenLine(simulator.SlavePath());
            const std::string request = "status?\n";
            double maxUs = 0.0;
            double maxMadeUs = 0.0;
            for (auto _ : state) {
                const auto sent = std::chrono::steady_clock::now();
                if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
                    !ReadAnswer(fd, request.size() + 3)) {
                    state.SkipWithError("no answer");
                    break;
                }
                const double us =
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count();
                maxUs = std::max(maxUs, us);
                maxMadeUs = std::max(maxMadeUs,
                                     std::chrono::duration<double, std::micro>(unit->made.load() - sent).count());
            }
            state.counters["max_us"] = maxUs;
            state.counters["max_made_us"] = maxMadeUs;
            state.counters["device_rt"] = simulator.AtDevicePriority() ? 1.0 : 0.0;
            ::close(fd);
        }
    }
    stopBusy.store(true);
    for (std::thread& t : busy)
        t.join();
    pthread_setaffinity_np(pthread_self(), sizeof saved, &saved);
}
BENCHMARK(BM_AnswerRoundTrip)->ArgName("busy_threads")->Arg(0)->Arg(3)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
