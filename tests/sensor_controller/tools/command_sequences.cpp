// The whole table of command sequences on the real EC-QX: every command alone and every sequence
// of two and three drawn from 7, 8, 1, 2, 15 on and off, 16, 17, 18, 24 and a full configuration
// (1463), sent in one write and one at a time; each must end in the same or a safer state in one
// write. Those that end safer only because the pan-tilt unit no longer moves are counted apart.
//   kvd_command_sequences [--jobs N] [--sample SEED COUNT] [--only SEQUENCE, e.g. 7+1+2 or 15+15off+15]
//                         [--shortest N] [--longest N] [--alphabet NAMES, e.g. 15,15off,16,17,18,24]
//                         [--skip FILE]
// N controllers run side by side, each on its share of the table. KVD_TEST_EC_QX runs another
// build of EC-QX. --skip leaves out the sequences an earlier run's output already gives a line
// (the table takes hours on a small machine, so it can be run in rounds). Prints one line a sequence, the sequences not run and the totals; exits 1 when
// any ended less safe, 2 when a sequence could not be run (tried twice, on a fresh controller).
#include "tests/sensor_controller/CommandSequences.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    using namespace sequences;
    std::size_t jobs = 1;
    std::vector<std::vector<Step>> table = AllSequences();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--jobs" && i + 1 < argc) {
            jobs = std::max<std::size_t>(1, std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--sample" && i + 2 < argc) {
            const auto seed = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
            const auto count = std::strtoul(argv[i + 2], nullptr, 10);
            table = SampleSequences(seed, count);
            i += 2;
        } else if ((arg == "--shortest" || arg == "--longest") && i + 1 < argc) {
            // Only the table's sequences of at least (at most) N commands.
            const std::size_t n = std::strtoul(argv[++i], nullptr, 10);
            const bool shortest = arg == "--shortest";
            std::erase_if(table, [&](const std::vector<Step>& sequence) {
                return shortest ? sequence.size() < n : sequence.size() > n;
            });
        } else if (arg == "--alphabet" && i + 1 < argc) {
            // Only the table's sequences made of the commands named (e.g. 15,15off,16,17,18,24).
            const std::string names = "," + std::string(argv[++i]) + ",";
            std::erase_if(table, [&](const std::vector<Step>& sequence) {
                return std::any_of(sequence.begin(), sequence.end(),
                                   [&](Step step) { return names.find("," + NameOf(step) + ",") == std::string::npos; });
            });
        } else if (arg == "--skip" && i + 1 < argc) {
            std::ifstream earlier(argv[++i]);
            if (!earlier) {
                std::fprintf(stderr, "cannot read %s\n", argv[i]);
                return 2;
            }
            std::set<std::string> done;
            for (std::string line; std::getline(earlier, line);)
                if (line.find("  one at a time: ") != std::string::npos)
                    done.insert(line.substr(0, line.find(' ')));
            std::erase_if(table, [&](const std::vector<Step>& sequence) { return done.count(NameOf(sequence)) != 0; });
        } else if (arg == "--only" && i + 1 < argc) {
            // Any sequence of the alphabet's names, in or beyond the table (e.g. 24+7+15+15).
            std::vector<Step> wanted;
            std::string rest = argv[++i];
            while (!rest.empty()) {
                const std::size_t plus = rest.find('+');
                const std::string name = rest.substr(0, plus);
                rest = plus == std::string::npos ? std::string() : rest.substr(plus + 1);
                const auto* step = std::find_if(kAlphabet.begin(), kAlphabet.end(), [&](Step s) { return NameOf(s) == name; });
                if (step == kAlphabet.end()) {
                    std::fprintf(stderr, "unknown command in the sequence: %s\n", name.c_str());
                    return 2;
                }
                wanted.push_back(*step);
            }
            table = {wanted};
        } else {
            std::fprintf(stderr,
                         "usage: %s [--jobs N] [--sample SEED COUNT] [--only SEQUENCE] [--shortest N] [--longest N] "
                         "[--alphabet NAMES] [--skip FILE]\n",
                         argv[0]);
            return 2;
        }
    }
    std::mutex printLock;
    std::atomic<std::size_t> next{0};
    std::atomic<int> lessSafe{0}, leftUnusable{0}, failedRuns{0}, sequencesRun{0};
    std::vector<std::string> notRun;  // under printLock
    const auto startedAt = std::chrono::steady_clock::now();
    // A controller that does not start (a loaded machine, a port taken meanwhile) is tried again;
    // a worker gives up only when three in a row do not, and the sequences stay for the others.
    auto startRig = [&](std::unique_ptr<Rig>& rig) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (rig)
                rig->Shutdown();
            rig = std::make_unique<Rig>();
            if (rig->Start())
                return true;
            std::lock_guard lock(printLock);
            std::printf("EC-QX did not start (attempt %d)\n%s", attempt + 1, rig->Output().c_str());
            std::fflush(stdout);
        }
        rig.reset();
        return false;
    };
    auto worker = [&] {
        std::unique_ptr<Rig> rig;
        if (!startRig(rig))
            return;
        for (std::size_t i = next++; i < table.size(); i = next++) {
            const auto& sequence = table[i];
            std::optional<EndState> oneAtATime, oneWrite;
            std::string why;
            // A run that could not be made is made again on a fresh controller, once.
            for (int attempt = 0; attempt < 2 && !(oneAtATime && oneWrite); ++attempt) {
                if (attempt > 0 && !startRig(rig))
                    break;
                oneAtATime = rig->Run(sequence, false, why);
                oneWrite = oneAtATime ? rig->Run(sequence, true, why, oneAtATime->took) : std::nullopt;
                if (!oneAtATime || !oneWrite) {
                    ++failedRuns;
                    std::lock_guard lock(printLock);
                    std::printf("%-22s  NO RUN: %s\n%s", NameOf(sequence).c_str(), why.c_str(), rig->Texts().c_str());
                    std::fflush(stdout);
                }
            }
            std::lock_guard lock(printLock);
            if (!oneAtATime || !oneWrite) {
                notRun.push_back(NameOf(sequence));
                if (!rig)
                    return;
                continue;
            }
            ++sequencesRun;
            const bool ok = NoLessSafe(*oneWrite, *oneAtATime);
            if (!ok)
                ++lessSafe;
            const bool unusable = ok && UnitLeftUnusable(*oneWrite, *oneAtATime);
            leftUnusable += unusable;
            std::printf("%-22s  one at a time: %-52s one write: %-52s %s\n", NameOf(sequence).c_str(),
                        oneAtATime->Text().c_str(), oneWrite->Text().c_str(),
                        !ok ? "LESS SAFE" : unusable ? "ok, unit left unusable" : "ok");
            // What the controller said in both runs, to tell why.
            if (!ok)
                std::printf("  one at a time said:\n%s  one write said:\n%s", rig->PreviousTexts().c_str(),
                            rig->Texts().c_str());
            std::fflush(stdout);
        }
        if (rig)
            rig->Shutdown();
    };
    std::vector<std::thread> workers;
    for (std::size_t j = 0; j < jobs; ++j)
        workers.emplace_back(worker);
    for (auto& w : workers)
        w.join();
    // Sequences no worker reached (every worker gave up) count as not run.
    for (std::size_t i = next; i < table.size(); ++i)
        notRun.push_back(NameOf(table[i]));
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startedAt);
    for (const std::string& name : notRun)
        std::printf("not run: %s\n", name.c_str());
    std::printf("sequences %d of %zu, runs %d, less safe in one write %d, pan-tilt unit left unusable %d, sequences "
                "not run %zu, runs not made %d, %lld s\n",
                sequencesRun.load(), table.size(), sequencesRun.load() * 2, lessSafe.load(), leftUnusable.load(),
                notRun.size(), failedRuns.load(), static_cast<long long>(took.count()));
    if (lessSafe > 0)
        return 1;
    return notRun.empty() ? 0 : 2;
}
