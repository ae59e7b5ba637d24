// Ysolde's message store against the least any logger of this kind can do: 10,000 messages
// through StatusLog (slot, ring, time stamp, the day's file opened, appended and closed per line,
// the window's drain) side by side with a plain loop that opens, appends and closes the same
// file for the same, already formatted, lines.
#include "twohead_gui/window/StatusLog.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kMessages = 10000;

struct BenchRoot {
    BenchRoot()
    {
        char name[] = "/tmp/ysolde_log_bench_XXXXXX";
        path = mkdtemp(name);
        setenv("KVD_ROOT", path.c_str(), 1);
    }
    ~BenchRoot()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

BenchRoot& Root()
{
    static BenchRoot root;
    return root;
}

std::string Message(int i)
{
    return "Head #1, Init state OK, comm ctrl 1, comm data 1, Scan rate 10.0Hz, message " + std::to_string(i);
}

void BM_YsoldeStatusLog(benchmark::State& state)
{
    Root();
    std::vector<std::string> messages;
    for (int i = 0; i < kMessages; ++i)
        messages.push_back(Message(i));
    ysolde::StatusLog log;
    std::array<char, ysolde::StatusLog::kSlotChars> text{};
    uint8_t level = 0;
    for (auto _ : state) {
        for (int i = 0; i < kMessages; ++i) {
            log.Log(messages[static_cast<size_t>(i)], 3);
            // The window drains every 250 ms; here every 100 messages, well inside the ring.
            if (i % 100 == 99)
                while (log.NextMessage(text, level))
                    benchmark::DoNotOptimize(text.data());
        }
        state.PauseTiming();
        std::filesystem::remove(log.GetLogFileName());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_YsoldeStatusLog)->Unit(benchmark::kMillisecond);

void BM_PlainOpenAppendClose(benchmark::State& state)
{
    const std::filesystem::path file = Root().path / "plain.txt";
    std::vector<std::string> lines;
    for (int i = 0; i < kMessages; ++i)
        lines.push_back("20260301::090507: GUI: " + Message(i) + "\n");
    for (auto _ : state) {
        for (const std::string& line : lines) {
            std::FILE* f = std::fopen(file.c_str(), "a");
            if (!f) {
                state.SkipWithError("cannot open the file");
                return;
            }
            std::fwrite(line.data(), 1, line.size(), f);
            std::fclose(f);
        }
        state.PauseTiming();
        std::filesystem::remove(file);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_PlainOpenAppendClose)->Unit(benchmark::kMillisecond);

}  // namespace
