// The pan/tilt control, script and factory manual mode dialogs on Qt's offscreen platform,
// with the sensor link connected to a scripted controller on loopback: what the dialogs send
// is read back from the controller's end of the link, packet by packet.
#include "sensor_gui/window/InstrumentPower.h"
#include "sensor_gui/window/ManualMode.h"
#include "sensor_gui/window/ScriptDlg.h"

#include <gtest/gtest.h>

#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QTimer>
#include <QThread>
#include <QToolButton>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "guikit/CColorListBox.h"
#include "guikit/CLabel.h"
#include "guikit/GraphWidget.h"
#include "guikit/NumericEdit.h"
#include "guikit/StatusLog.h"
#include "guikit/StatusLogDrain.h"
#include "guikit/ToneSink.h"
#include "guikit/TwoStateButton.h"
#include "platform/Clock.h"
#include "platform/PathMap.h"
#include "protocol/CommandIds.h"
#include "protocol/ECCmdPacket.h"
#include "protocol/FullCFGPacket.h"
#include "sensor_gui/ScanForm.h"
#include "sensor_gui/SensorComm.h"
#include "sensor_gui/StatusStore.h"
#include "sensor_gui/TopsideParams.h"
#include "tests/guikit/GuiTestSupport.h"
#include "tests/sensor_gui/FakeController.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;

// "cfg" for a configuration, else the command number with its arguments.
std::string Describe(const PacketReader::Received& packet)
{
    // The header's type is looked at before anything is parsed, so a configuration does not reach
    // the command parser and shows up in the expected lists as plain "cfg".
    if (packet.header.GetType() == PACKET_FULL_CFG)
        return "cfg";
    // A packet that does not parse as a command becomes "?". That matches none of the expected
    // strings, so the comparison fails and shows where in the order it came.
    ECCmdPacket command;
    if (command.Parse(packet.bytes) != PacketResult::Ok)
        return "?";
    const ECCmd c = command.GetCommand();
    char text[96];
    switch (static_cast<EcCommand>(c.CommandId)) {
    case EcCommand::ManualAzimuth:
    case EcCommand::ManualElevation:
        // Two decimals are part of the expected text: command 9 with -1.5 reads "9:-1.50", and a
        // zero position reads "9:0.00" rather than "9:0".
        std::snprintf(text, sizeof text, "%d:%.2f", c.CommandId, double(c.FloatArg));
        break;
    case EcCommand::PanTiltMove:
        // The number can be written into the format because this case handles one command. A stow
        // to pan 90, tilt 20 with the flag clear reads "16:90.0,20.0,0".
        std::snprintf(text, sizeof text, "16:%.1f,%.1f,%d", double(c.Pan), double(c.Tilt), c.MoveFlag);
        break;
    case EcCommand::PanTiltPower:
        std::snprintf(text, sizeof text, "%d:%d", c.CommandId, c.OnOff);
        break;
    case EcCommand::ManualAveraging:
        std::snprintf(text, sizeof text, "%d:%d", c.CommandId, c.ByteArg);
        break;
    case EcCommand::TriggerTest:
    case EcCommand::StabilityTest:
        // These two tests carry their argument in MoveFlag, the same field the pan/tilt move uses,
        // and not in OnOff or ByteArg.
        std::snprintf(text, sizeof text, "%d:%d", c.CommandId, c.MoveFlag);
        break;
    default:
        // Commands that land here are compared by number alone. If one of them carries an argument
        // a test cares about, it needs a case of its own above.
        std::snprintf(text, sizeof text, "%d", c.CommandId);
        break;
    }
    return text;
}

// Takes the place of the message boxes: nothing blocks waiting for an operator, the texts are kept
// in the order they came, and each question gets the answer set beforehand, yes unless a test
// changes it.
struct Answers final : FormDialogs {
    std::vector<std::string> shown;
    bool answer = true;
    void Warn(const std::string& text) override { shown.push_back(text); }
    bool Ask(const std::string& question) override
    {
        shown.push_back(question + "?");
        return answer;
    }
};

// Each test starts with a live link between a SensorComm and the scripted controller. Dialogs are
// built on comm and store; a test then presses buttons, reads the resulting packets through
// Received, and plays the sensor's side by writing status blocks or acquisitions into the store.
class LinkedDialogs : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
        // link that was not established.
        ASSERT_NE(peer.BasePort(), 0);
        params.SetString("KVDSENSOR_TCPIP_ADDRESS", "127.0.0.1");
        SensorComm::Options options;
        options.basePort = peer.BasePort();
        options.retryMs = 100;
        comm = std::make_unique<SensorComm>(&log, store, params, nullptr, options);
        ASSERT_TRUE(comm->Start());
        // Both ends are waited for: the controller accepts the connection first, then the sensor
        // side has to report itself connected before a dialog may use it.
        ASSERT_TRUE(peer.Accept());
        ASSERT_TRUE(guitest::WaitUntil([&] { return comm->Connected(); }, 30000));
        // The keep-alive is taken off the stream here. Left there, it would be the first entry
        // Received returns and would shift each expected list by one.
        ASSERT_TRUE(peer.NextIsKeepAlive());
    }
    void TearDown() override
    {
        // TearDown runs even after SetUp failed, possibly before comm was created, hence the null
        // check.
        if (comm)
            comm->Stop();
    }
    // The next n packets the controller received.
    std::vector<std::string> Received(size_t n)
    {
        std::vector<std::string> got;
        for (size_t i = 0; i < n; ++i) {
            // Each packet has its own wait of up to 30 seconds. The loop stops at the first gap,
            // so several missing packets cost one timeout and not one each.
            auto next = peer.Next(30s);
            // A missing packet shortens the list instead of failing here. The caller's comparison
            // then fails and prints what did arrive.
            if (!next)
                break;
            got.push_back(Describe(*next));
            // Keeps the raw bytes, header included, of the newest packet for tests that check the
            // layout itself. The configurations below, by contrast, add up over all calls in a
            // test, so index 0 is the first one of the whole test.
            last = next->bytes;
            FullCFGPacket full;
            if (next->header.GetType() == PACKET_FULL_CFG && full.Parse(next->bytes) == PacketResult::Ok)
                configurations.push_back(full.GetCFG());
        }
        return got;
    }
    // Nothing more arrives within a short while.
    bool NothingMore() { return !peer.Next(300ms).has_value(); }
    // Plays a pan/tilt status from the sensor. In the bits the tests pass, 0x01, 0x04 and 0x10
    // stand for powered, initialised and homed, 0x40 for move complete and 0x80 for an error. The
    // tests call Tick afterwards, before they look at the dialog's state text or lamp.
    void SetPanTilt(uint8_t bits, float pan = 0.0f, float tilt = 0.0f)
    {
        StatusBlock s;
        s.PanTiltStatus = bits;
        s.Pan = pan;
        s.Tilt = tilt;
        s.Initialised = 1;
        // The block goes to the store and, once a test has set power, straight to the pan/tilt
        // dialog as well.
        store.SetStatus(s);
        if (power)
            power->SetStatus(s);
    }

    // Declared first, so the root folder is in place before the members below are built and goes
    // away after them.
    ScopedKvdRoot root;
    StatusLog log;
    StatusStore store;
    CFGParams_GUI params{&log};
    FakeController peer;
    // Declared after the log, store, parameters and controller, so it is destroyed before them; it
    // was given the first three at construction.
    std::unique_ptr<SensorComm> comm;
    // Not owned. It points at a dialog local to the test body, so SetPanTilt must not be called
    // once that dialog is gone.
    InstrumentPower* power = nullptr;
    std::vector<uint8_t> last;
    std::vector<FullCFG> configurations;  // every configuration received, in order
};

TEST_F(LinkedDialogs, PanTiltControlRefusesUntilReadyAndStowsOnlyOnceTheUnitIsThere)
{
    InstrumentPower dialog(*comm, &log, params);
    // From here on SetPanTilt reaches this dialog too.
    power = &dialog;
    Answers answers;
    dialog.SetFormDialogs(&answers);
    // Counts the signal over the whole test: refused presses leave it at 0, power-on makes it 1
    // and the confirmed home makes it 2.
    int resets = 0;
    QObject::connect(&dialog, &InstrumentPower::ResetPanTiltEntries, [&] { ++resets; });
    dialog.show();
    EXPECT_EQ(dialog.StowText(), "Pan Stow: P90.0, T20.0 deg");

    // Not powered: every operation but power-on is refused with its message and sends nothing.
    struct Refusal { TwoStateButton* button; const char* text; };
    const Refusal refusals[] = {
        {dialog.HomeButton(), "Unable to perform Home operation,  Unit not initialized"},
        {dialog.OverrideButton(), "Unable to perform Zero operation,  Unit not initialized"},
        {dialog.StowButton(), "Unable to perform Stow operation,  Unit not initialized"},
    };
    for (const Refusal& r : refusals) {
        // Cleared for each button, so the comparison below proves exactly one message per press
        // and not just that the text occurs somewhere.
        answers.shown.clear();
        QTest::mouseClick(r.button, Qt::LeftButton);
        EXPECT_EQ(answers.shown, std::vector<std::string>{r.text});
        EXPECT_FALSE(r.button->Value()) << r.text << ": the button is released again";
    }
    // One quiet wait after the loop covers all three refused presses, since a packet from any of
    // them would still be queued.
    EXPECT_TRUE(NothingMore());
    EXPECT_EQ(resets, 0);

    QTest::mouseClick(dialog.PowerButton(), Qt::LeftButton);
    EXPECT_EQ(Received(1), std::vector<std::string>{"15:1"});
    EXPECT_EQ(resets, 1);
    // No status has been set yet at this point, so the dialog counts as powered from the press
    // itself and not from a report by the unit.
    EXPECT_TRUE(dialog.IsPowered());

    // Powered, initialised, homed: home asks first, then goes.
    SetPanTilt(0x01 | 0x04 | 0x10);
    dialog.Tick();
    EXPECT_EQ(dialog.Lamp(), PanTiltControlView::Lamp::Green);
    answers.shown.clear();
    QTest::mouseClick(dialog.HomeButton(), Qt::LeftButton);
    // The second question mark is the one Answers adds. Its default answer is yes, which is why
    // command 17 follows.
    EXPECT_EQ(answers.shown, std::vector<std::string>{"Home/Zero Operation has already been performed, are you sure??"});
    EXPECT_EQ(Received(1), std::vector<std::string>{"17"});
    EXPECT_EQ(resets, 2);
    SetPanTilt(0x01 | 0x04 | 0x10 | 0x40);
    dialog.Tick();
    EXPECT_EQ(dialog.StateText(), "  HOME COMPLETE");

    // Stow: the move goes out; a move-complete bit left from the home does not complete it.
    QTest::mouseClick(dialog.StowButton(), Qt::LeftButton);
    EXPECT_EQ(Received(1), std::vector<std::string>{"16:90.0,20.0,0"});
    // The packet is 14 bytes of header and 26 of payload. The payload starts with the command
    // number, and the pan angle lies 7 bytes in, so at byte 21 of the packet.
    ASSERT_EQ(last.size(), 14u + 26u);
    const uint8_t* payload = last.data() + 14;
    EXPECT_EQ(payload[0], 16);
    float pan = 0.0f;
    // Copied bytewise because offset 7 is not aligned for a float; reading it through a cast
    // pointer would be undefined behaviour.
    std::memcpy(&pan, payload + 7, 4);
    EXPECT_EQ(pan, 90.0f);
    // The last status still has 0x40 set but reports pan 0, tilt 0, so this tick must leave the
    // stow under way.
    dialog.Tick();
    EXPECT_EQ(dialog.StateText(), "  STOWING, Standby...");
    EXPECT_FALSE(dialog.IsStowed());
    // The bits are the same as before and only the position has changed, to 90 and 20. Arrival at
    // the stow angles is thus what completes the stow.
    SetPanTilt(0x01 | 0x04 | 0x10 | 0x40, 90.0f, 20.0f);
    dialog.Tick();
    EXPECT_EQ(dialog.StateText(), "  STOW Complete");
    EXPECT_TRUE(dialog.IsStowed());
    dialog.grab().save(guitest::ScreenshotPath("tarnwick_pan_tilt_control.png"));

    // Error bit: red lamp and the error text whatever else the status says.
    SetPanTilt(0x01 | 0x04 | 0x10 | 0x40 | 0x80, 90.0f, 20.0f);
    dialog.Tick();
    EXPECT_EQ(dialog.StateText(), "  P/T ERROR");
    EXPECT_EQ(dialog.Lamp(), PanTiltControlView::Lamp::Red);

    // Power down after a completed stow needs no question.
    answers.shown.clear();
    QTest::mouseClick(dialog.PowerButton(), Qt::LeftButton);
    EXPECT_TRUE(answers.shown.empty());
    EXPECT_EQ(Received(1), std::vector<std::string>{"15:0"});
    EXPECT_FALSE(dialog.IsPowered());
    dialog.close();
}

// Builds an acquisition whose parts agree with each other. The raw trace has a baseline of 60 with
// a peak of 900 above it at sample 120 and a smaller one of 120 at sample 20. The processed trace
// has four points per raw sample, so its peak sits at 480, which is 4 x 120.
ManModeAcqPacket Acquisition(uint16_t n, float range)
{
    ManModeAcqPacket p;
    p.SetSampleCount(n);
    std::vector<int16_t> raw(n);
    // The values stay well inside int16_t: the highest, at sample 120, is 60 + 900 = 960, and the
    // small peak reaches 180.
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<int16_t>(60 + 900.0 * std::exp(-0.5 * std::pow((double(i) - 120.0) / 4.0, 2)) +
                                      120.0 * std::exp(-0.5 * std::pow((double(i) - 20.0) / 3.0, 2)));
    p.SetRawSamples(raw);
    std::vector<float> processed(4 * raw.size());
    for (size_t i = 0; i < processed.size(); ++i)
        processed[i] = float(std::exp(-0.5 * std::pow((double(i) - 480.0) / 14.0, 2)));
    p.SetCorrelation(processed);
    ProcessingCFG proc;
    // Must match the factor 4 in the length and peak position of the processed trace above; change
    // one and the others have to follow.
    proc.InterpolationFactor = 4.0;
    p.SetProcessingCFG(proc);
    p.SetRange(range);
    p.SetRangeStdDev(0.0004f);
    p.SetSNR(88.0f);
    p.SetAmplitude(912.0f);
    p.SetPeakPosition(120.0f);
    return p;
}

// While the link is lost the factory panel shows no voltage or temperature as known, and the
// switch-ons the link dropped at the reconnect show as off.
TEST_F(LinkedDialogs, FactoryPanelShowsUnknownWhileTheLinkIsLostAndDroppedSwitchOnsAsOff)
{
    guikit::SilentToneSink tones;
    ManualMode dialog(store, &log, *comm, 1, tones);
    dialog.show();
    // Manual mode comes on some time after the dialog is shown, so the presses below wait for it.
    ASSERT_TRUE(guitest::WaitUntil([&] { return dialog.Logic().ManualModeOn(); }, 30000));
    StatusBlock s;
    s.Supply5V = 5.02f;
    s.DigitizerTemp = 38.0f;
    store.SetStatus(s);
    dialog.RefreshFromStatus();
    EXPECT_EQ(dialog.StatusLine(0), "Voltag 5V:\t5.02 V");
    EXPECT_EQ(dialog.StatusLine(2), "Dig Temp:\t38.0 C");
    QTest::mouseClick(dialog.LaserButton(), Qt::LeftButton);
    QTest::mouseClick(dialog.AcquireButton(), Qt::LeftButton);
    // Fatal on purpose: the later check that dropped requests switch the buttons off proves
    // nothing unless both were on first.
    ASSERT_TRUE(dialog.LaserButton()->Value());
    ASSERT_TRUE(dialog.AcquireButton()->Value());

    // The lost link's cleared block: nothing in it is the sensor's.
    store.SetUnknownStatus(SensorComm::ClearedStatus(s));
    dialog.RefreshFromStatus();
    for (int i = 0; i < 15; ++i)
        EXPECT_TRUE(dialog.StatusLine(i).endsWith("\t--")) << dialog.StatusLine(i).toStdString();
    EXPECT_EQ(dialog.StatusLine(0), "Voltag 5V:\t--");

    // The connection itself stays up in this test. The loss is played by the unknown status above
    // and by handing the dialog the two requests as if the link had dropped them.
    CmdRequest laserOn, acquireOn;
    laserOn.kind = CmdKind::Laser;
    laserOn.on = true;
    acquireOn.kind = CmdKind::ContinuousAcq;
    acquireOn.on = true;
    dialog.RequestsDropped({laserOn, acquireOn});
    EXPECT_FALSE(dialog.LaserButton()->Value());
    EXPECT_FALSE(dialog.AcquireButton()->Value());
    dialog.grab().save(guitest::ScreenshotPath("tarnwick_manual_mode_link_lost.png"));

    store.SetStatus(s);
    dialog.RefreshFromStatus();
    EXPECT_EQ(dialog.StatusLine(0), "Voltag 5V:\t5.02 V") << "known again with the next status";
    dialog.close();
}

// The factory panel with the widest values its status lines and range statistics can show, and
// the longest refusal the sensor gives it, still wants no more than the room beside the main
// window's emergency stop on a 1,024 x 768 screen, and every text in it is whole.
TEST_F(LinkedDialogs, FactoryPanelWithItsWidestValuesFitsBesideTheStopOnA1024By768Screen)
{
    // The room there, the window manager's frame allowed for (the program's window test
    // measures it on a screen of that size).
    const QSize room(724, 728);
    guikit::SilentToneSink tones;
    ManualMode dialog(store, &log, *comm, 1, tones);
    dialog.show();
    ASSERT_TRUE(guitest::WaitUntil([&] { return dialog.Logic().ManualModeOn(); }, 30000));
    StatusBlock s;
    s.Supply5V = s.Supply3V3 = -12.34f;
    // The loop runs over pointers so that it writes into the block itself; the sign, three digits
    // and a decimal make each reading as wide as the test wants it.
    for (float* temperature : {&s.PowerBoardTemp, &s.LaserDiodeTemp, &s.LaserCrystalTemp, &s.LaserHeatSinkTemp,
                               &s.LaserLHS, &s.DigitizerTemp, &s.DigitizerTemp2, &s.OpticsTemp})
        *temperature = -125.5f;
    s.OpticsHumidity = 100.0f;
    s.Pitch = s.Roll = s.Pan = s.Tilt = -359.999f;
    store.SetStatus(s);
    ManModeAcqPacket p = Acquisition(358, 49.9999f);
    p.SetRangeStdDev(9.99999f);
    p.SetSNR(99999.0f);
    p.SetPeakPosition(2047.99f);
    // The largest value an int16_t holds, the type of the raw samples.
    p.SetAmplitude(32767.0f);
    store.SetManualData(p);
    dialog.RefreshFromStatus();
    // Makes sure the wide values have reached the labels before anything is measured. With the
    // old, shorter texts the size checks below would pass without testing anything.
    ASSERT_EQ(dialog.StatusLine(13), "Pan Deg:\t-359.999");
    ASSERT_EQ(dialog.PeakLabel()->text(), "Peak Sample\t\t: 2047.99");
    // The refusal goes in as the sensor's words; the dialog adds its own closing sentence, which
    // the check on the line's end looks for and which makes the text longer still.
    dialog.SensorSaid("Scan configuration refused: Digitizer read refused, samples: 2048, segments: 2000 (at most "
                      "12000 segments and 100000000 bytes)");
    ASSERT_TRUE(dialog.RefusalLine()->text().endsWith("Nothing is switched on until settings are accepted."))
        << dialog.RefusalLine()->text().toStdString();
    // Lets pending layout work run, so the label widths read below belong to the new texts.
    QCoreApplication::processEvents();

    // The content inside the scroll area is measured, not the dialog. A dialog that is too small
    // would simply scroll, and its own size would hide that the content does not fit.
    const QScrollArea* area = dialog.findChild<QScrollArea*>("manualModeArea");
    ASSERT_NE(area, nullptr);
    // Takes the larger of hint and minimum separately for width and height.
    QSize wants = area->widget()->sizeHint().expandedTo(area->widget()->minimumSizeHint());
    // The refusal line wraps: its rows at that width.
    if (const QLayout* layout = area->widget()->layout(); layout->hasHeightForWidth())
        wants.setHeight(std::max(wants.height(), layout->heightForWidth(wants.width())));
    EXPECT_LE(wants.width(), room.width()) << "wants " << wants.width() << " x " << wants.height();
    EXPECT_LE(wants.height(), room.height()) << "wants " << wants.width() << " x " << wants.height();
    RecordProperty("manual_mode_wants", std::to_string(wants.width()) + " x " + std::to_string(wants.height()));
    int texts = 0;
    for (const QLabel* label : area->widget()->findChildren<QLabel*>()) {
        // Hidden and empty labels show nothing that could be cut, and a wrapping label may rightly
        // be narrower than its hint.
        if (!label->isVisible() || label->text().isEmpty() || label->wordWrap())
            continue;
        ++texts;
        EXPECT_GE(label->width(), label->sizeHint().width()) << label->text().toStdString() << " is cut";
    }
    // Guards against an empty pass: if the labels were not found or not visible, the loop would
    // check nothing and still succeed. The floor is 35 texts.
    EXPECT_GE(texts, 15 + 15 + 5);  // the Status frame's captions and values, the range statistics
    dialog.resize(wants);
    QCoreApplication::processEvents();
    dialog.grab().save(guitest::ScreenshotPath("tarnwick_manual_mode_widest_values.png"));
    dialog.close();
}

// The factory panel's Laser and Acquire show "on" only as the sensor shows it: pressed while
// the link is down, or before the sensor shows the laser on or sends an acquisition, they say
// "requested" in a neutral colour.
TEST_F(LinkedDialogs, FactorySwitchesLookRequestedUntilTheSensorShowsThem)
{
    guikit::SilentToneSink tones;
    ManualMode dialog(store, &log, *comm, 1, tones);
    dialog.show();
    ASSERT_TRUE(guitest::WaitUntil([&] { return dialog.Logic().ManualModeOn(); }, 30000));
    StatusBlock s;
    s.LaserOn = 0;
    store.SetUnknownStatus(SensorComm::ClearedStatus(s));  // the link is down
    dialog.RefreshFromStatus();
    QTest::mouseClick(dialog.LaserButton(), Qt::LeftButton);
    QTest::mouseClick(dialog.AcquireButton(), Qt::LeftButton);
    EXPECT_TRUE(dialog.LaserButton()->Value());
    EXPECT_EQ(dialog.LaserButton()->text(), "Laser ON requested");
    EXPECT_EQ(dialog.AcquireButton()->text(), "Acquire ON requested");
    // The view's state is checked besides the caption, so the wording and the logic behind it are
    // both held.
    EXPECT_EQ(dialog.Logic().View().laser, SwitchLook::Requested);
    dialog.grab().save(guitest::ScreenshotPath("tarnwick_manual_mode_switches_requested.png"));

    // The sensor answers with the laser still off and no acquisition: still only asked for.
    store.SetStatus(s);
    dialog.RefreshFromStatus();
    EXPECT_EQ(dialog.LaserButton()->text(), "Laser ON requested");
    EXPECT_EQ(dialog.AcquireButton()->text(), "Acquire ON requested");

    // Only the laser is confirmed here. Acquire must stay "requested", because the two switches
    // wait for different evidence: a status field for one, an acquisition for the other.
    s.LaserOn = 1;
    store.SetStatus(s);
    dialog.RefreshFromStatus();
    EXPECT_EQ(dialog.LaserButton()->text(), "Laser ON");
    EXPECT_EQ(dialog.AcquireButton()->text(), "Acquire ON requested");
    // A single acquisition in the store is enough; the switch changes at the next refresh, not
    // when the data is stored.
    store.SetManualData(Acquisition(358, 4.4965f));
    dialog.RefreshFromStatus();
    EXPECT_EQ(dialog.AcquireButton()->text(), "Acquire ON");
    EXPECT_EQ(dialog.Logic().View().acquire, SwitchLook::On);
    dialog.grab().save(guitest::ScreenshotPath("tarnwick_manual_mode_switches_on.png"));

    // Lost again: what the sensor does is no longer known.
    store.SetUnknownStatus(SensorComm::ClearedStatus(s));
    dialog.RefreshFromStatus();
    EXPECT_EQ(dialog.LaserButton()->text(), "Laser ON requested");
    // Pressing a switch that is still "requested" takes the request back, and the caption returns
    // to the bare name.
    QTest::mouseClick(dialog.LaserButton(), Qt::LeftButton);
    EXPECT_EQ(dialog.LaserButton()->text(), "Laser");
    dialog.close();
}

TEST_F(LinkedDialogs, FactoryManualModeSendsInOrderPlotsAndLeavesManualModeOnClose)
{
    // The folder must exist beforehand, because the end of the test looks for FactoryMode.CFG in
    // it.
    std::filesystem::create_directories(platform::MapPath("C:\\KVD\\CFG"));
    // A folder apart from C:\KVD\CFG, with 777 lines as a marker in its scan file, so the
    // configuration sent can be traced to the folder given to SetScanFolder.
    const std::filesystem::path folder = root.Path() / "cfg-elsewhere";
    std::filesystem::create_directories(folder);
    CFGParams_Scan scan(&log);
    scan.SetDefaults();
    FullCFG saved = ScanForm::DefaultRecord();
    saved.Scanner.Lines = 777;
    ASSERT_TRUE(scan.WriteFile(folder / "default.cfg", saved));

    guikit::SilentToneSink tones;
    ManualMode dialog(store, &log, *comm, 1, tones);
    // Set before the dialog opens, since a configuration is among the first packets opening sends.
    dialog.SetScanFolder(folder);
    std::vector<std::string> opened, trigger;
    // exec() blocks until the dialog closes, so the steps run from a timer that fires inside its
    // event loop. Use EXPECT and not ASSERT in here: a fatal assertion would return from the
    // lambda before close(), and exec() would not end.
    QTimer::singleShot(0, &dialog, [&] {
        opened = Received(4);

        // Position: 2.0, increment 0.5, left arrow -> 1.5 shown, -1.5 sent.
        dialog.AzimuthPosition()->SetValue(2.0);
        dialog.findChild<NumericEdit*>("azIncrement")->SetValue(0.5);
        QTest::mouseClick(dialog.LeftArrow(), Qt::LeftButton);
        EXPECT_DOUBLE_EQ(dialog.AzimuthPosition()->Value(), 1.5);
        for (const std::string& sent : Received(1))
            opened.push_back(sent);

        QTest::mouseClick(dialog.TestTriggerButton(), Qt::LeftButton);
        // One press accounts for six packets, and it leaves both Laser and Acquire switched on, as
        // the two checks below show.
        trigger = Received(6);
        EXPECT_TRUE(dialog.LaserButton()->Value());
        EXPECT_TRUE(dialog.AcquireButton()->Value());

        StatusBlock s;
        // The sign is turned for display just as it is for sending: -1.5 from the scanner reads
        // 1.5 in the dialog.
        s.ScannerAz = -1.5f;
        s.Supply5V = 5.02f;
        s.DigitizerTemp = 31.5f;
        store.SetStatus(s);
        store.SetManualData(Acquisition(358, 4.4965f));
        // Several refreshes see the same acquisition. The point counts below must still be those
        // of one trace and not multiples of it.
        for (int i = 0; i < 3; ++i)
            dialog.RefreshFromStatus();
        EXPECT_EQ(dialog.UpperGraph()->PointCount("Plot-1"), 358u);
        // Four processed points for each of the 358 raw samples: 4 x 358 = 1432.
        EXPECT_EQ(dialog.LowerGraph()->PointCount("Plot-1"), 1432u);
        // The first sample lies at 0, so 358 samples span 357 steps, which puts the last one at
        // about 13.378.
        EXPECT_NEAR(dialog.UpperGraph()->XRange().max, 357 * 0.03747405725, 1e-4);
        EXPECT_DOUBLE_EQ(dialog.AzimuthReadback()->Value(), 1.5);
        EXPECT_EQ(dialog.RangeLabel()->text(), "Range From Glass\t: 4.4965 m");
        EXPECT_EQ(dialog.StatusLine(0), "Voltag 5V:\t5.02 V");
        dialog.grab().save(guitest::ScreenshotPath("tarnwick_manual_mode.png"));

        // Enter moves the focus on; Escape does not close the dialog; the close request does.
        dialog.AzimuthPosition()->setFocus();
        QTest::keyClick(dialog.AzimuthPosition(), Qt::Key_Return);
        EXPECT_NE(dialog.focusWidget(), dialog.AzimuthPosition());
        EXPECT_TRUE(dialog.isVisible());
        QTest::keyClick(dialog.AzimuthPosition(), Qt::Key_Escape);
        EXPECT_TRUE(dialog.isVisible());
        dialog.close();
    });
    dialog.exec();
    EXPECT_EQ(opened, (std::vector<std::string>{"9:0.00", "10:0.00", "cfg", "3", "9:-1.50"}));
    ASSERT_FALSE(configurations.empty());
    // The unary plus makes a temporary value, so the macro does not bind a reference to the
    // record's member.
    EXPECT_EQ(+configurations[0].Scanner.Lines, 777) << "the record is the scan file of CFG_PATH";
    EXPECT_EQ(+configurations[0].Processing.RefractiveIndex, 1.0) << "factory mode works in air";
    EXPECT_EQ(trigger, (std::vector<std::string>{"cfg", "7", "cfg", "5", "13:0", "22:1"}));
    // These three are sent on closing and read only after exec() has returned: 8 and 6 follow the
    // trigger test's 7 and 5, and 4 follows the 3 sent on opening.
    EXPECT_EQ(Received(3), (std::vector<std::string>{"8", "6", "4"}));
    EXPECT_TRUE(std::filesystem::exists(platform::MapPath("C:\\KVD\\CFG\\FactoryMode.CFG")));
}

// The main window's side of a script run, on the GUI thread: moves and scans are recorded and
// the status the engine follows is set by the test.
struct ScriptMainWindow final : ScriptHost {
    StatusStore& store;
    // Set after construction, because the dialog needs this host in its own constructor. It must
    // be set before a script starts, as the move and scan calls use it unchecked.
    ScriptDlg* dialog = nullptr;
    std::vector<std::string> calls;
    bool wrongThread = false;
    explicit ScriptMainWindow(StatusStore& s) : store(s) {}
    // Records a call and which thread it came on. The flag stays set once raised, so a single call
    // off the GUI thread is still seen at the end of the run.
    void Note(const std::string& call)
    {
        if (QThread::currentThread() != qApp->thread())
            wrongThread = true;
        calls.push_back(call);
    }
    void ShowScriptRunning(bool running) override { Note(running ? "running" : "stopped"); }
    void StartPanTiltMove() override
    {
        float pan = 0.0f, tilt = 0.0f;
        dialog->GetRequestedPanTilt(pan, tilt);  // takes the engine's lock: must not deadlock
        char text[48];
        std::snprintf(text, sizeof text, "move %.1f %.1f", double(pan), double(tilt));
        Note(text);
        // Plays a unit that arrives at once: the current block is taken and only the pan/tilt bits
        // replaced, with 0x40 for the completed move, so the scan state is left as it was.
        StatusBlock s = store.GetStatus();
        s.PanTiltStatus = 0x01 | 0x04 | 0x10 | 0x40;
        store.SetStatus(s);
    }
    void StartScriptedScan() override
    {
        // Only the request is recorded; the scan state is left alone. The engine therefore sees no
        // scan until the test sets ScanState, which is what lets the startup timeout be tested.
        FullCFG cfg = ScanForm::DefaultRecord();
        dialog->FillFullCFG(cfg);
        Note(std::string("scan ") + cfg.Env.FileTag);
    }
    void StopScanIfRunning() override { Note("stop scan"); }
    bool AskYesNo(const std::string& question) override
    {
        Note("ask " + question);
        return true;
    }
    void Warn(const std::string& text) override { Note("warn " + text); }
    StatusBlock LatestStatus() override { return store.GetStatus(); }
    // The name comes from the store's text, so a test names the finished recording with SetText.
    std::string LastArchivedName() override { return store.GetText(); }
    bool RecordingInTransfer() override { return false; }
};

TEST(ScriptDialog, RunsMoveScanAndDelayWithPauseResumeAndTimeOuts)
{
    TempDir dir;
    platform::ManualClock clock;
    // Put in place before the dialog exists and released after it is gone, so the whole script run
    // falls within the manual clock.
    platform::ScopedTestClock useClock{clock};
    StatusLog log;
    StatusStore store;
    {
        // Powered, initialised and homed but without the move-complete bit; that is added by the
        // host when a move is asked for.
        StatusBlock s;
        s.PanTiltStatus = 0x01 | 0x04 | 0x10;
        store.SetStatus(s);
    }
    const std::filesystem::path file = dir.Path() / "dock.csv";
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is loaded. The file tag decides the kind of step: MOVETO only moves, "wreck" moves and then
    // scans, and DELAY_5 neither moves nor scans.
    std::ofstream(file) << "Script #,Enable,Job Name,Sub Folder,File Tag,Pos,Scan Note,Pan,Tilt,Max Range,W Start,"
                           "W End,W Pts,H Start,H End,H Pts,Gain,Save To\n"
                           "1,enabled,JobA,Sub1,MOVETO,3,look,10,5,10,-15,15,300,-10,10,200,1000,laptop\n"
                           "2,enabled,JobA,Sub1,wreck,3,scan,20,-5,10,-15,15,300,-10,10,200,1000,laptop\n"
                           "3,enabled,JobA,Sub1,DELAY_5,3,rest,0,0,10,-15,15,300,-10,10,200,1000,laptop\n";
    ScriptMainWindow main(store);
    ScriptDlg dialog(main);
    main.dialog = &dialog;
    dialog.SetLogger(&log);
    dialog.SetFactoryMode(false);
    ASSERT_TRUE(dialog.Start(store));

    // A missing file is refused with the message.
    EXPECT_FALSE(dialog.LoadScript(dir.Path() / "none.csv"));
    // Fatal, because back() on an empty vector is undefined. The check after it compares only the
    // start of the warning.
    ASSERT_FALSE(main.calls.empty());
    EXPECT_EQ(main.calls.back().rfind("warn ERROR:Unable to open file: ", 0), 0u);

    // Supplies the path in place of a file selection window, which would wait for an operator.
    dialog.SetFileChooser([&](QWidget*) { return QString::fromStdString(file.string()); });
    QTest::mouseClick(dialog.LoadButton(), Qt::LeftButton);
    ASSERT_TRUE(dialog.IsLoaded()) << "the script's lines did not parse";
    ASSERT_EQ(dialog.StepList()->GetCount(), 3);
    dialog.show();
    dialog.grab().save(guitest::ScreenshotPath("tarnwick_script_dialog.png"));

    // Drops the warning about the missing file, so the full comparison at the end holds the calls
    // of this run alone.
    main.calls.clear();
    QTest::mouseClick(dialog.StartButton(), Qt::LeftButton);
    ASSERT_TRUE(guitest::WaitUntil([&] { return dialog.IsRunning(); }, 30000));
    EXPECT_TRUE(dialog.StartButton()->Value());

    // The move step ends after 6 s with the move complete; the scan step moves, then starts.
    ASSERT_TRUE(guitest::WaitUntil([&] { return dialog.Engine().GetState() == ScriptEngine::State::WaitForScanStart; },
                                   60000));
    // No scan appears: the engine says so every 10 s and keeps waiting.
    ASSERT_TRUE(guitest::WaitUntil(
        [&] { return std::count(main.calls.begin(), main.calls.end(), "scan wreck") == 1 && log.HasMessage(); },
        60000));
    // Kept outside the polled condition: reading the log uses its messages up, so a find in one
    // poll has to be remembered.
    bool timeoutLogged = false;
    ASSERT_TRUE(guitest::WaitUntil(
        [&] {
            std::array<char, StatusLog::kSlotChars> text{};
            uint8_t kind = 0;
            while (log.NextMessage(text, kind))
                if (std::string(text.data()).find("Excessive Scan startup time") != std::string::npos && kind == 5)
                    timeoutLogged = true;
            return timeoutLogged;
        },
        60000));
    // Starts from the current block to keep the pan/tilt bits the host has set. ScanState 1 then
    // tells the engine that its scan has begun.
    StatusBlock s = store.GetStatus();
    s.ScanState = 1;
    store.SetStatus(s);
    ASSERT_TRUE(guitest::WaitUntil([&] { return dialog.Engine().GetState() == ScriptEngine::State::WaitForScanEnd; },
                                   60000));
    // Pause during the scan: the scan finishes, its row is relabelled, then the engine waits.
    QTest::mouseClick(dialog.PauseButton(), Qt::LeftButton);
    EXPECT_TRUE(dialog.IsPaused());
    EXPECT_TRUE(dialog.PauseButton()->Value());
    // The name is stored before the scan state goes back to 0. In the other order the engine could
    // see the scan end while the store still held the old text.
    store.SetText("07042026_101500_wreck.raw");
    s.ScanState = 0;
    store.SetStatus(s);
    ASSERT_TRUE(guitest::WaitUntil([&] { return dialog.Engine().GetState() == ScriptEngine::State::Paused; }, 60000));
    // Waited for separately from the engine's state, since the row's text may change later than
    // the state does.
    ASSERT_TRUE(guitest::WaitUntil(
        [&] { return dialog.StepList()->GetText(1).contains("07042026_101500_wreck.raw"); }, 30000));
    // The same button resumes: the first press paused the run, this one lets it go on to the delay
    // step.
    QTest::mouseClick(dialog.PauseButton(), Qt::LeftButton);
    EXPECT_FALSE(dialog.IsPaused());

    // The delay step runs and the script stops by itself without a question.
    ASSERT_TRUE(guitest::WaitUntil([&] { return !dialog.IsRunning(); }, 60000));
    // The engine can have stopped before the button is released, so the button gets its own wait.
    ASSERT_TRUE(guitest::WaitUntil([&] { return !dialog.StartButton()->Value(); }, 30000));
    EXPECT_FALSE(main.wrongThread) << "the main window was called off the GUI thread";
    // The whole list is compared, so an extra question or warning would fail too. The delay step
    // adds no entry, although its row holds pan and tilt values.
    const std::vector<std::string> expected = {"running", "move 10.0 5.0", "move 20.0 -5.0", "scan wreck",
                                               "stop scan", "stopped"};
    EXPECT_EQ(main.calls, expected);
    // The rows turn black again once the posted list change has run.
    EXPECT_TRUE(guitest::WaitUntil(
        [&] { return dialog.StepList()->GetLineColor(0) == CColorListBox::GetMessageColor(0); }, 30000));
    dialog.close();
}

// The operator hears of every line the loader refused, with its number and why, of a Start
// Script without a script, and of each load once.
TEST(ScriptDialog, RefusedLinesNoScriptAndOneLoadingLineAreSaid)
{
    TempDir dir;
    ScopedKvdRoot root;
    StatusLog log;
    StatusStore store;
    ScriptMainWindow main(store);
    ScriptDlg dialog(main);
    main.dialog = &dialog;
    dialog.SetLogger(&log);
    dialog.SetFactoryMode(false);
    ASSERT_TRUE(dialog.Start(store));
    CColorListBox messages;
    // Tall enough for ten rows, so the messages are in view when the picture is taken.
    messages.resize(900, 10 * CColorListBox::kItemHeight + 4);
    messages.show();
    StatusLogDrain drain(log, messages);
    // Moves what is waiting in the log into the list and returns every row so far, with its
    // colour. Results build up over the test: a count of 1 later on means once since the start,
    // not once since the last call.
    auto lines = [&] {
        drain.DrainNow();
        std::vector<std::pair<std::string, uint32_t>> all;
        for (int i = 0; i < messages.GetCount(); ++i)
            all.emplace_back(messages.GetText(i).toStdString(), messages.GetLineColor(i));
        return all;
    };
    auto count = [&](const std::vector<std::pair<std::string, uint32_t>>& all, const std::string& fragment) {
        return std::count_if(all.begin(), all.end(), [&](const auto& l) { return l.first.find(fragment) != std::string::npos; });
    };

    // Pressed before anything is loaded: the operator is told, and no run starts.
    QTest::mouseClick(dialog.StartButton(), Qt::LeftButton);
    auto said = lines();
    EXPECT_EQ(count(said, "Start Script: no script is loaded"), 1) << ::testing::PrintToString(said);
    EXPECT_FALSE(dialog.IsRunning());

    const std::filesystem::path file = dir.Path() / "harbour.csv";
    std::ofstream(file) << "Script #,Enable,Job Name,Sub Folder,File Tag,Pos,Scan Note,Pan,Tilt,Max Range,W Start,"
                           "W End,W Pts,H Start,H End,H Pts,Gain,Save To\n"
                           "1,enabled,JobA,Sub1,wall,3,north wall,10,5,10,-15,15,300,-10,10,200,1000,laptop\n"
                           "2,enabled,JobA,Sub1,pier,3,far side,400,5,10,-15,15,300,-10,10,200,1000,laptop\n"
                           "3,disabled,JobA,Sub1,spare,3,not now,0,0,10,-15,15,300,-10,10,200,1000,laptop\n";
    dialog.SetFileChooser([&](QWidget*) { return QString::fromStdString(file.string()); });
    QTest::mouseClick(dialog.LoadButton(), Qt::LeftButton);
    ASSERT_TRUE(dialog.IsLoaded());
    EXPECT_EQ(dialog.StepList()->GetCount(), 1);
    said = lines();
    EXPECT_EQ(count(said, "Loading Script"), 1) << ::testing::PrintToString(said);
    ASSERT_EQ(count(said, "script line 3 refused: pan 400 is not a number from -170 to 170"), 1)
        << ::testing::PrintToString(said);
    // Goes over the rows by content, so any further refusal would have to be in the error colour
    // as well.
    for (const auto& [text, color] : said)
        if (text.find("refused") != std::string::npos) {
            EXPECT_EQ(color, StatusLog::kErrorColor) << text;
        }
    EXPECT_EQ(count(said, "spare"), 0) << "a disabled step is no fault";
    messages.grab().save(guitest::ScreenshotPath("tarnwick_script_refused_line.png"));
    dialog.show();
    dialog.grab().save(guitest::ScreenshotPath("tarnwick_script_dialog_refused_line.png"));
    dialog.close();
}

}  // namespace
