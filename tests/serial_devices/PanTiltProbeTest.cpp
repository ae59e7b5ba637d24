// The controller's model probe asks every unit the same questions in two command languages;
// each simulated model must give the answers that name it.
#include "devices/serial/PanTiltSimulator.h"
#include "tests/serial_devices/SerialLine.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace std::chrono_literals;
using devices::PanTiltModel;
using devices::PanTiltSimulator;

namespace {

// The probe's questions and its rules for a good answer, with shorter pauses.
class Probe {
public:
    explicit Probe(SerialLine& line) : line_(line) {}

    // Returns the model number the probe settles on, or 6 if nothing answered well enough in two
    // rounds. Each round tries the step language first, then the servo language. A pan axis with
    // three good answers fixes the language, and the tilt axis then decides between the two
    // models: 0 with tilt and 2 without for step units, 4 and 5 for servo units.
    int Run()
    {
        // The counters live across both rounds, so good pan answers from the first round still
        // count in the second.
        int stepPan = 0, stepTilt = 0, servoPan = 0, servoTilt = 0;
        for (int round = 0; round < 2; ++round) {
            Ask("/1?\r", stepPan, StepAnswer);
            if (stepPan > 2) {
                Ask("/2?\r", stepTilt, StepAnswer);
                return stepTilt < 3 ? 2 : 0;
            }
            Ask("#AMRL000000R\r\n", servoPan, [](const std::string& r) { return ServoAnswer(r, "#AMRL"); });
            if (servoPan > 2) {
                Ask("$AMRL000000R\r\n", servoTilt, [](const std::string& r) { return ServoAnswer(r, "$AMRL"); });
                return servoTilt < 3 ? 5 : 4;
            }
        }
        return 6;
    }

private:
    static bool StepAnswer(const std::string& reply)
    {
        // The answer must stand at the very start of the reply, while ServoAnswer() accepts it
        // anywhere.
        return reply.size() >= 4 && reply.compare(0, 4, std::string("\xFF/0`", 4)) == 0;
    }
    static bool ServoAnswer(const std::string& reply, const char* prefix)
    {
        const auto at = reply.find(prefix);
        // Index 11 is the place behind the five prefix characters and six more, as in
        // #AMRL000000R. The six are not compared, so any position passes.
        return at != std::string::npos && at + 11 < reply.size() && reply[at + 11] == 'R';
    }

    // Asks up to five times and adds the good answers to counter. It stops early at three good
    // ones, or after three tries without any: good, bad, good, bad, good needs all five. It
    // returns void because ASSERT_TRUE requires that; a failed write leaves only this method, and
    // Run() goes on.
    template <typename Good>
    void Ask(const char* command, int& counter, Good good)
    {
        bool anyGood = false;
        for (int tries = 0; tries < 5; ++tries) {
            // Throws away late bytes of an earlier reply, which could be judged as the answer to
            // this question.
            line_.Drain();
            ASSERT_TRUE(line_.WritePaced(command, 3ms));
            std::string reply = line_.ReadFor(100ms);
            // Cut before judging, so a good answer beyond the first 63 bytes does not count.
            if (reply.size() > 63)
                reply.resize(63);
            if (good(reply)) {
                ++counter;
                anyGood = true;
            }
            if (counter > 2)
                return;
            if (tries == 2 && !anyGood)
                return;
        }
    }

    // Not owned; the line must outlive the probe.
    SerialLine& line_;
};

struct ProbeCase {
    const char* name;
    // The number Probe::Run() must return for this model.
    int probeResult;
};

class PanTiltProbeTest : public ::testing::TestWithParam<ProbeCase> {};

}  // namespace

TEST_P(PanTiltProbeTest, ProbeNamesTheModel)
{
    std::string error;
    auto sim = PanTiltSimulator::Create(GetParam().name, {}, &error);
    ASSERT_TRUE(sim) << error;
    // Declared after the simulator, so it is destroyed first and the simulator outlives it.
    SerialLine line(sim->SlavePath());
    ASSERT_TRUE(line.IsOpen());
    EXPECT_EQ(Probe(line).Run(), GetParam().probeResult);
}

// SS250 -> 0, SS350 -> 2, SS250MKII -> 4, SS350MKII -> 5. The servo units answer the
// servo position read in the form the probe looks for, so it takes them for the
// second-generation units of the same axis count: the probe never reports 1 or 3.
INSTANTIATE_TEST_SUITE_P(Models, PanTiltProbeTest,
                         ::testing::Values(ProbeCase{"SS250", 0}, ProbeCase{"SS350", 2}, ProbeCase{"SS250MKII", 4},
                                           ProbeCase{"SS350MKII", 5}, ProbeCase{"SS260", 4}, ProbeCase{"SS360", 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PanTiltProbePowerTest, UnpoweredUnitIsNotRecognised)
{
    auto sim = PanTiltSimulator::Create("SS250");
    ASSERT_TRUE(sim);
    sim->Device().SetPowerSource([] { return false; });
    SerialLine line(sim->SlavePath());
    ASSERT_TRUE(line.IsOpen());
    std::this_thread::sleep_for(50ms);
    // With no answers, each of the two pan questions is given up after three tries, in both
    // rounds: twelve writes before the result 6.
    EXPECT_EQ(Probe(line).Run(), 6);
}

TEST(PanTiltSimulatorFactoryTest, ModelsByName)
{
    struct Case {
        const char* name;
        PanTiltModel model;
        bool hasTilt;
    };
    // Lower case and a space inside the name are accepted too.
    const Case cases[] = {{"SS250", PanTiltModel::SS250, true},         {"ss260", PanTiltModel::SS260, true},
                          {"SS350", PanTiltModel::SS350, false},        {"SS360", PanTiltModel::SS360, false},
                          {"SS250 MkII", PanTiltModel::SS250MKII, true}, {"SS350MKII", PanTiltModel::SS350MKII, false}};
    for (const auto& c : cases) {
        auto sim = PanTiltSimulator::Create(c.name);
        ASSERT_TRUE(sim) << c.name;
        EXPECT_EQ(sim->Unit().Model(), c.model) << c.name;
        EXPECT_EQ(sim->Unit().HasTilt(), c.hasTilt) << c.name;
        // rfind() from position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(sim->SlavePath().rfind("/dev/pts/", 0), 0u) << sim->SlavePath();
    }
    std::string error;
    EXPECT_FALSE(PanTiltSimulator::Create("SS999", {}, &error));
    EXPECT_NE(error.find("SS999"), std::string::npos);
}

TEST(PanTiltSimulatorFactoryTest, DriverReachesItThroughTheComVariable)
{
    auto sim = PanTiltSimulator::Create("SS350");
    ASSERT_TRUE(sim);
    // The colon is not part of the variable's name: COM98: is found under KVD_COM98.
    ASSERT_TRUE(sim->Device().ExportAsComPort("COM98:"));
    const char* path = std::getenv("KVD_COM98");
    ASSERT_NE(path, nullptr);
    // Opened before the variable is removed, since path points into the environment and must not
    // be used afterwards.
    SerialLine line(path);
    ::unsetenv("KVD_COM98");
    EXPECT_EQ(line.Ask("/1?\r", 6), std::string("\xFF/0`0\r\n", 7));
}
