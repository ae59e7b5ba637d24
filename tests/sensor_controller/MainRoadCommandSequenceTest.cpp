// Command sequences sent in one write against the same commands one at a time, on the real EC-QX:
// a seeded sample of the table (the whole table runs as the tool kvd_command_sequences). Each
// sequence ends in the same or a safer state in one write: laser, scan and pan-tilt.
#include "tests/sensor_controller/CommandSequences.h"

#include <cstdio>
#include <cstdlib>

namespace sequences {
namespace {

TEST(CommandSequences, OneWriteEndsNoLessSafeThanOneAtATime)
{
    // The seed picks the sample; KVD_SEQUENCE_SEED picks another to look further.
    uint32_t seed = 20261216;
    if (const char* other = std::getenv("KVD_SEQUENCE_SEED"))
        seed = static_cast<uint32_t>(std::strtoul(other, nullptr, 10));
    const auto sample = SampleSequences(seed, 6);
    Rig rig;
    ASSERT_TRUE(rig.Start());
    int lessSafe = 0, leftUnusable = 0;
    for (const auto& sequence : sample) {
        SCOPED_TRACE(NameOf(sequence));
        std::string why;
        const auto oneAtATime = rig.Run(sequence, false, why);
        ASSERT_TRUE(oneAtATime) << why << "\n" << rig.Texts() << rig.Output();
        const auto oneWrite = rig.Run(sequence, true, why, oneAtATime->took);
        ASSERT_TRUE(oneWrite) << why << "\n" << rig.Texts() << rig.Output();
        std::printf("[ figure   ] %s: one at a time %s; one write %s\n", NameOf(sequence).c_str(),
                    oneAtATime->Text().c_str(), oneWrite->Text().c_str());
        std::fflush(stdout);
        if (!NoLessSafe(*oneWrite, *oneAtATime))
            ++lessSafe;
        leftUnusable += UnitLeftUnusable(*oneWrite, *oneAtATime);
        EXPECT_TRUE(NoLessSafe(*oneWrite, *oneAtATime))
            << "in one write: " << oneWrite->Text() << "; one at a time: " << oneAtATime->Text() << "\n"
            << rig.Texts();
    }
    std::printf("[ figure   ] seed %u: %zu sequences, %zu runs, %d less safe in one write, %d leaving the pan-tilt "
                "unit unusable where one at a time it moves\n",
                seed, sample.size(), sample.size() * 2, lessSafe, leftUnusable);
    rig.Shutdown();
}

}  // namespace
}  // namespace sequences
