#include "sensor_gui/ManualModeLogic.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "processing/WaveformProcessor.h"
#include "sensor_gui/GuiProcessing.h"
#include "sensor_gui/ScanForm.h"
#include "sensor_gui/StatusDisplay.h"
#include "sensor_gui/StatusStore.h"
#include "utils/MessageSink.h"
#include "utils/NumberText.h"

namespace {

std::string Format(const char* format, auto... values)
{
    char text[160];
    const int n = std::snprintf(text, sizeof text, format, values...);
    return n < 0 ? std::string() : std::string(text);
}

// The wire carries the payload up to here; the held packet is 4 bytes longer.
constexpr uint32_t kWirePayload = ManModeAcqPacket::kPayloadSize;

uint16_t Truncated(double value, double max)
{
    if (!(value > 0.0))
        return 0;
    return static_cast<uint16_t>(std::min(value, max));
}

// A "Gain" item as a number only ("1" for "1 (eye safe)"): for the lines that say what was sent
// and what is in force, where "eye safe" would read as the state of the receiver.
std::string GainNumber(int item)
{
    const std::string text = ManualModeLogic::kGainItems[static_cast<size_t>(std::clamp(item, 0, 11))];
    return text.substr(0, text.find(' '));
}

// The requests made while it lives are one action of the operator (ManualModeRequests).
class Action {
public:
    explicit Action(ManualModeRequests& requests) : requests_(requests) { requests_.BeginAction(); }
    ~Action() { requests_.EndAction(); }
    Action(const Action&) = delete;
    Action& operator=(const Action&) = delete;

private:
    ManualModeRequests& requests_;
};

}  // namespace

const std::array<const char*, 9> ManualModeLogic::kRangeItems{"0.01 v", "0.02 v", "0.05 v", "0.1 v", "0.2 v",
                                                              "0.5 v",  "1.0 v",  "2.0 v",  "5.0 v"};
const std::array<const char*, 12> ManualModeLogic::kGainItems{
    "1 (eye safe)", "2 (eye safe)", "3 (eye safe)", "4 (eye safe)", "100",  "200",
    "300",          "400",          "1000",         "2000",         "3000", "4000"};

ManualModeLogic::ManualModeLogic(StatusStore& store, ManualModeRequests& requests, MessageSink* logger,
                                 bool factoryMode, std::filesystem::path cfgFolder)
    : store_(store),
      requests_(requests),
      logger_(logger),
      factoryMode_(factoryMode),
      cfgFolder_(std::move(cfgFolder)),
      scan_(logger),
      factory_(logger),
      // A scan file that cannot be read leaves the record as it is: start from the scan
      // form's defaults rather than from zeros the controller would take as a configuration.
      record_(ScanForm::DefaultRecord()),
      test_(*this, logger)
{
}

std::filesystem::path ManualModeLogic::ScanFilePath() const
{
    if (!cfgFolder_.empty())
        return cfgFolder_ / "default.cfg";
    // The file the main dialog writes just before it opens this dialog: default.cfg in the
    // configured CFG_PATH, not a fixed folder.
    CFGParams_GUI params(nullptr);
    params.Read(false);
    std::string cfgPath = "C:\\KVD\\CFG";
    params.GetString("CFG_PATH", cfgPath);
    return TopsidePath(cfgPath) / "default.cfg";
}

int ManualModeLogic::RangeItemFor(float volts)
{
    for (size_t i = 0; i < kRangeTable.size(); ++i)
        if (std::fabs(kRangeTable[i] - volts) < 0.001f)
            return static_cast<int>(i);
    return kDefaultRangeItem;
}

double ManualModeLogic::RefractiveIndex() const
{
    if (factoryMode_)
        return 1.0;
    return GuiProcessing::ComputeSeawaterIndex(record_.Processing.CtdTemperature, record_.Processing.CtdSalinity,
                                               record_.Processing.CtdPressure);
}

void ManualModeLogic::ComputeIndexIntoRecord()
{
    record_.Processing.RefractiveIndex = RefractiveIndex();
}

int ManualModeLogic::MinSamples() const
{
    // The processor takes whole factors only; the scan file reader sets 4.
    double factor = std::trunc(record_.Processing.InterpolationFactor);
    if (!(factor >= 1.0) || factor > 16.0)
        factor = 4.0;
    return static_cast<int>(std::ceil(WaveformProcessor::kTemplateLength / factor));
}

void ManualModeLogic::FitScannerToSegments()
{
    // A manual acquisition reads its waveforms at one mirror position; the scanner block only
    // has to be one the sensor takes. Kept from the scan file, its points per line would be the
    // main window's, and a Number Segments below them has the whole configuration refused.
    record_.Scanner.PointsPerLine = record_.Digitizer.NumWaveforms;
}

void ManualModeLogic::Open()
{
    scan_.SetDefaults();
    scan_.ReadIntoFullCFG(ScanFilePath(), record_);
    factory_.SetDefaults();
    factoryProblem_.clear();
    // A missing file is the first opening's normal case (the closing writes it); a file that
    // is there but refused is kept and shown.
    if (!factory_.Load()) {
        if (const std::filesystem::path kept = factory_.KeepRejected(); !kept.empty())
            factoryProblem_ = "Invalid Factory Mode CFG file: " + factory_.FilePath().string() +
                              "\nThe defaults are used; the refused file is kept as " + kept.string();
    }

    float volts = 0.0f;
    factory_.GetFloat("RANGE_V", volts);
    controls_.chRange = RangeItemFor(volts);
    volts = 0.0f;
    factory_.GetFloat("TRIGGER_RANGE_V", volts);
    controls_.trRange = RangeItemFor(volts);
    factory_.GetDouble("TRIGGER_LEVEL_MV", controls_.trLevel);
    factory_.GetDouble("OFFSET_V", controls_.chOffset);
    factory_.GetDouble("AZ_INC_DEG", controls_.azIncrement);
    factory_.GetDouble("EL_INC_DEG", controls_.elIncrement);

    // The position last sent goes out again unchanged (the read-backs wait for manual mode).
    MoveTo(-lastAzimuth_, lastElevation_);
    controls_.azPosition = -lastAzimuth_;
    controls_.elPosition = lastElevation_;

    factory_.GetBool("DO_STDDEV", controls_.stdDev100);
    controls_.snrMinimum = record_.Processing.Reserved8;
    factory_.GetDouble("PROCESS_START_M", controls_.procStart);
    factory_.GetDouble("PROCESS_END_M", controls_.procStop);
    int32_t count = 0;
    if (factory_.GetInt("NUM_SAMPLES", count))
        controls_.samples = count;
    if (factory_.GetInt("NUM_SEGMENTS", count))
        controls_.segments = count;
    // A file written by hand may hold counts the sensor cannot acquire: the fields show the
    // nearest it can.
    controls_.samples = std::clamp(std::trunc(controls_.samples), double(MinSamples()), kMaxSamples);
    controls_.segments = std::clamp(std::trunc(controls_.segments), kMinSegments, kMaxSegments);

    ComputeIndexIntoRecord();
    FitScannerToSegments();
    ClearRefusal();
    if (logger_)
        logger_->LogMessage("index: %s", numtext::Fixed(record_.Processing.RefractiveIndex, 3).c_str());
    {
        const Action action(requests_);
        requests_.RequestFullCFG(record_);
        requests_.RequestManualMode(true);
    }
    manualMode_ = true;

    int32_t gain = 1;
    factory_.GetInt("GAIN", gain);
    controls_.gain = std::clamp(gain, 1, 12) - 1;
    controls_.laser = false;
    controls_.acquire = false;
    gainInForce_ = 0;
    gainSentToBoard_ = 0;
    rescaleUpper_ = true;
    rescaleLower_ = true;
    UpdateSwitchLooks();
}

void ManualModeLogic::Close()
{
    manualMode_ = false;
    ReadControls();
    controls_.laser = false;
    requests_.RequestLaser(false);
    controls_.acquire = false;
    requests_.RequestContinuousAcq(false);
    requests_.RequestManualMode(false);
}

void ManualModeLogic::ReadControls()
{
    const ManualModeControls& c = controls_;
    DigitizerCFG& d = record_.Digitizer;
    // Never a count the sensor cannot acquire, whatever the fields held.
    d.NumSamples = std::max<uint16_t>(Truncated(c.samples, kMaxSamples), static_cast<uint16_t>(MinSamples()));
    d.NumWaveforms = std::max<uint16_t>(Truncated(c.segments, kMaxSegments), static_cast<uint16_t>(kMinSegments));
    d.Ch1FullScale = kRangeTable[static_cast<size_t>(std::clamp(c.chRange, 0, 8))];
    d.Ch1Offset = static_cast<float>(c.chOffset);
    d.ExtFullScale = kRangeTable[static_cast<size_t>(std::clamp(c.trRange, 0, 8))];
    d.TriggerLevel = static_cast<float>(c.trLevel);
    d.GainCode = static_cast<uint8_t>(std::clamp(c.gain, 0, 11) + 1);
    ProcessingCFG& p = record_.Processing;
    p.Reserved8 = c.snrMinimum;  // the SNR limit lives in the record only
    p.ProcessingStart = c.procStart;
    p.ProcessingEnd = c.procStop;
    FitScannerToSegments();

    factory_.SetNumber("GAIN", d.GainCode);
    factory_.SetNumber("NUM_SAMPLES", d.NumSamples);
    factory_.SetNumber("NUM_SEGMENTS", d.NumWaveforms);
    factory_.SetNumber("RANGE_V", d.Ch1FullScale);
    factory_.SetNumber("OFFSET_V", d.Ch1Offset);
    factory_.SetNumber("TRIGGER_RANGE_V", d.ExtFullScale);
    factory_.SetNumber("TRIGGER_LEVEL_MV", d.TriggerLevel);
    factory_.SetNumber("PROCESS_START_M", static_cast<float>(p.ProcessingStart));
    factory_.SetNumber("PROCESS_END_M", static_cast<float>(p.ProcessingEnd));
    factory_.SetBool("DO_STDDEV", c.stdDev100);
    factory_.SetNumber("AZ_INC_DEG", static_cast<float>(c.azIncrement));
    factory_.SetNumber("EL_INC_DEG", static_cast<float>(c.elIncrement));
    // Written at every click: a disk that stays full is told once, not at each click.
    std::string unsaved;
    if (factory_.WriteFile(&unsaved)) {
        factoryUnsaved_.clear();
    } else if (unsaved != factoryUnsaved_) {
        factoryUnsaved_ = unsaved;
        requests_.SaveFailed("Unable to write CFG file: " + unsaved);
    }
}

void ManualModeLogic::AcquireClick()
{
    const Action action(requests_);
    ReadControls();
    ComputeIndexIntoRecord();
    if (logger_)
        logger_->LogMessage("OnClickAcq index: %s", numtext::Fixed(record_.Processing.RefractiveIndex, 3).c_str());
    ClearRefusal();
    requests_.RequestFullCFG(record_);
    requests_.RequestContinuousAcq(controls_.acquire);
    requests_.RequestSensorFlag(controls_.stdDev100);
    const uint8_t gain = record_.Digitizer.GainCode;
    if (controls_.acquire) {
        gainSentToBoard_ = gain;  // the start sets the receiver gain with the digitizer
    } else if (controls_.laser && gain != gainSentToBoard_) {
        // The acquisition goes off, the laser stays on: its receiver is set to the record's gain
        // only with a laser on, so the laser on goes again.
        requests_.RequestLaser(true);
        gainSentToBoard_ = gain;
    }
    acquisitionsAtAcquire_ = store_.ManualDataCount();
    UpdateSwitchLooks();
}

void ManualModeLogic::SettingChanged()
{
    if (!manualMode_ || (!controls_.laser && !controls_.acquire))
        return;
    SendSettingsInForce();
}

void ManualModeLogic::GainPicked(int item)
{
    controls_.gain = std::clamp(item, 0, 11);
    SettingChanged();
    UpdateSwitchLooks();
}

void ManualModeLogic::SendSettingsInForce()
{
    const Action action(requests_);
    ReadControls();
    ComputeIndexIntoRecord();
    if (logger_)
        logger_->LogMessage("Settings changed, index: %s",
                            numtext::Fixed(record_.Processing.RefractiveIndex, 3).c_str());
    ClearRefusal();
    requests_.RequestFullCFG(record_);
    // The sensor acts on a record only at a laser on (the receiver gain) and an acquisition
    // start (the digitizer): the record alone would change nothing that runs.
    if (controls_.laser)
        requests_.RequestLaser(true);
    if (controls_.acquire) {
        requests_.RequestContinuousAcq(false);
        requests_.RequestContinuousAcq(true);
        requests_.RequestSensorFlag(controls_.stdDev100);
        acquisitionsAtAcquire_ = store_.ManualDataCount();
    }
    gainSentToBoard_ = record_.Digitizer.GainCode;
    UpdateSwitchLooks();
}

void ManualModeLogic::LaserClick()
{
    const Action action(requests_);
    if (controls_.laser) {
        ReadControls();
        ComputeIndexIntoRecord();
        if (logger_)
            logger_->LogMessage("OnClickLaser index: %s", numtext::Fixed(record_.Processing.RefractiveIndex, 3).c_str());
        ClearRefusal();
        requests_.RequestFullCFG(record_);
        requests_.AlarmBeep();
        gainSentToBoard_ = record_.Digitizer.GainCode;
    }
    requests_.RequestLaser(controls_.laser);
    UpdateSwitchLooks();
}

void ManualModeLogic::UpdateSwitchLooks()
{
    // On only as the sensor shows it: a status that is current with the laser on, acquisitions
    // that came in after the acquisition was asked for. Until then the switch looks asked for.
    const bool current = store_.StatusCurrent(StatusDisplay::kStaleAfter);
    const bool laserOn = current && store_.GetStatus().LaserOn == 1;
    const bool acquiring = current && store_.ManualDataCount() > acquisitionsAtAcquire_;
    view_.laser = !controls_.laser ? SwitchLook::Off : laserOn ? SwitchLook::On : SwitchLook::Requested;
    view_.acquire = !controls_.acquire ? SwitchLook::Off : acquiring ? SwitchLook::On : SwitchLook::Requested;
    UpdateGainLook(current);
}

void ManualModeLogic::UpdateGainLook(bool statusCurrent)
{
    if (statusCurrent) {
        const uint8_t code = store_.GetStatus().GainCode;
        if (code >= 1 && code <= 12)
            gainInForce_ = code;
    }
    const int picked = std::clamp(controls_.gain, 0, 11);
    // With the laser and the acquisition off the list is a setting for the next click; once
    // either is asked for, the receiver's gain is what the sensor works at, and the list shows
    // it until the sensor shows the pick taken.
    if ((!controls_.laser && !controls_.acquire) || gainInForce_ == 0) {
        view_.gain = picked;
        view_.gainNote.clear();
        return;
    }
    view_.gain = gainInForce_ - 1;
    if (gainInForce_ == picked + 1)
        view_.gainNote.clear();
    else
        view_.gainNote = "Gain " + GainNumber(picked) + " sent, " + GainNumber(view_.gain) + " in force";
}

void ManualModeLogic::SendAzimuth()
{
    lastAzimuth_ = static_cast<float>(-controls_.azPosition);
    requests_.RequestManualAzimuth(lastAzimuth_);
}

void ManualModeLogic::SendElevation()
{
    lastElevation_ = static_cast<float>(controls_.elPosition);
    requests_.RequestManualElevation(lastElevation_);
}

void ManualModeLogic::AzimuthLeft()
{
    controls_.azPosition -= controls_.azIncrement;
    SendAzimuth();
}

void ManualModeLogic::AzimuthRight()
{
    controls_.azPosition += controls_.azIncrement;
    SendAzimuth();
}

void ManualModeLogic::ElevationUp()
{
    controls_.elPosition += controls_.elIncrement;
    SendElevation();
}

void ManualModeLogic::ElevationDown()
{
    controls_.elPosition -= controls_.elIncrement;
    SendElevation();
}

void ManualModeLogic::MoveTo(float azimuthDialogSign, float elevation)
{
    lastAzimuth_ = -azimuthDialogSign;
    lastElevation_ = elevation;
    requests_.RequestManualAzimuth(lastAzimuth_);
    requests_.RequestManualElevation(lastElevation_);
    UpdateReadbacks();
}

void ManualModeLogic::TestTrigger()
{
    const Action action(requests_);
    controls_.laser = true;
    LaserClick();
    controls_.acquire = true;
    AcquireClick();
    requests_.RequestTriggerTest();
}

void ManualModeLogic::TestAzEl()
{
    requests_.RequestAzElTest();
}

void ManualModeLogic::UpdateReadbacks()
{
    if (!manualMode_)
        return;
    const StatusBlock s = store_.GetStatus();
    view_.azReadback = -s.ScannerAz;
    view_.elReadback = s.ScannerEl;
}

bool ManualModeLogic::PrepareWaveforms(const ManModeAcqPacket& packet, double interpolation, double refractiveIndex,
                                       ManualWaveforms& out)
{
    // The count comes from the peer: never more samples than the packet holds, and never more
    // processed values than came on the wire after them.
    const uint32_t n = std::min<uint32_t>(packet.GetSampleCount(), ManModeAcqPacket::kMaxSamples);
    if (n == 0)
        return false;
    if (!(interpolation >= 1.0) || interpolation > 16.0)
        interpolation = 4.0;
    const uint32_t onWire = (kWirePayload - ManModeAcqPacket::kSamplesOffset - 2u * n) / 4u;
    const uint32_t m = std::min({static_cast<uint32_t>(n * interpolation), 4u * n, onWire});
    if (!(refractiveIndex > 0.0))
        refractiveIndex = 1.0;
    const double d = RangeStep(refractiveIndex);

    out.raw.resize(n);
    out.range.resize(n);
    out.processed.resize(m);
    for (uint32_t i = 0; i < n; ++i) {
        out.raw[i] = static_cast<float>(packet.GetRawSample(static_cast<uint16_t>(i)));
        out.range[i] = static_cast<float>(i * d);
    }
    for (uint32_t i = 0; i < m; ++i)
        out.processed[i] = packet.GetCorrelation(i);
    const auto [rawMin, rawMax] = std::minmax_element(out.raw.begin(), out.raw.end());
    out.rawMin = *rawMin;
    out.rawMax = *rawMax;
    out.rangeMin = out.range.front();
    out.rangeMax = out.range.back();
    if (m > 0) {
        const auto [pMin, pMax] = std::minmax_element(out.processed.begin(), out.processed.end());
        out.processedMin = *pMin;
        out.processedMax = *pMax;
    } else {
        out.processedMin = out.processedMax = 0.0f;
    }
    return true;
}

ManualModeLogic::RefreshResult ManualModeLogic::RefreshFromStatus()
{
    RefreshResult result;
    UpdateReadbacks();
    UpdateSwitchLooks();
    if (!manualMode_)
        return result;
    store_.GetManualData(packet_);
    // The factor the controller used for this acquisition, as its packet carries it.
    double interpolation = packet_.GetProcessingCFG().InterpolationFactor;
    if (!(interpolation >= 1.0) || interpolation > 16.0)
        interpolation = record_.Processing.InterpolationFactor;
    if (PrepareWaveforms(packet_, interpolation, record_.Processing.RefractiveIndex, waves_)) {
        result.plotted = true;
        if (rescaleUpper_) {
            rescaleUpper_ = false;
            result.rescaleUpper = true;
        } else if (rescaleLower_) {
            rescaleLower_ = false;
            result.rescaleLower = true;
        }
        SetResultLabels();
    }
    // A status older than the main window's stale bound (a lost or silent link) is not shown as
    // the sensor's present state.
    if (store_.StatusCurrent(StatusDisplay::kStaleAfter))
        SetStatusTexts(store_.GetStatus());
    else
        SetUnknownStatusTexts();
    return result;
}

void ManualModeLogic::SetResultLabels()
{
    view_.rangeFromGlass = Format("Range From Glass\t: %.4f m", double(packet_.GetRange()));
    view_.stdDev = Format("Std Dev\t\t\t: %.5f", double(packet_.GetRangeStdDev()));
    // No noise in the samples beside the peak (a quantised flat floor) gives no ratio at all.
    const double snr = packet_.GetSNR();
    view_.snr = std::isfinite(snr) ? Format("SNR\t\t\t: %.0f", snr) : std::string("SNR\t\t\t: --");
    view_.saturated = packet_.GetSaturated() != 0;
    view_.peakSample = Format("Peak Sample\t\t: %.2f", double(packet_.GetPeakPosition()));
    view_.aveHeight = Format("Ave Peak Height\t: %.1f", double(packet_.GetAmplitude()));
}

void ManualModeLogic::SetStatusTexts(const StatusBlock& s)
{
    view_.statusLines = {
        Format("Voltag 5V:\t%.2f V", double(s.Supply5V)),
        Format("Voltag 3.3V:\t%.2f V", double(s.Supply3V3)),
        Format("Dig Temp:\t%.1f C", double(s.DigitizerTemp)),
        Format("Dig COS Temp:\t%.1f C", double(s.DigitizerTemp2)),
        Format("PwrBrd Temp:\t%.1f C", double(s.PowerBoardTemp)),
        Format("OCB Temp:\t%.1f C", double(s.OpticsTemp)),
        Format("Laser HS Temp:\t%.1f C", double(s.LaserLHS)),
        Format("HS Temp:\t%.1f C", double(s.LaserHeatSinkTemp)),
        Format("Diode Temp:\t%.1f C", double(s.LaserDiodeTemp)),
        Format("Cry Temp:\t%.1f C", double(s.LaserCrystalTemp)),
        Format("Humidity Pct:\t%.1f", double(s.OpticsHumidity)),
        Format("Pitch Deg:\t%.3f", double(s.Pitch)),
        Format("Roll Deg:\t%.3f", double(s.Roll)),
        Format("Pan Deg:\t%.3f", double(s.Pan)),
        Format("Tilt Deg:\t%.3f", double(s.Tilt)),
    };
}

void ManualModeLogic::RequestsDropped(const std::vector<CmdRequest>& dropped)
{
    for (const CmdRequest& r : dropped) {
        switch (r.kind) {
        case CmdKind::Laser: controls_.laser = false; break;
        case CmdKind::ContinuousAcq: controls_.acquire = false; break;
        default: break;
        }
    }
    UpdateSwitchLooks();
}

namespace {

// The unsigned numbers of `text`, in their order.
std::vector<unsigned long> NumbersIn(std::string_view text)
{
    std::vector<unsigned long> numbers;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] < '0' || text[i] > '9') {
            ++i;
            continue;
        }
        unsigned long value = 0;
        const auto [end, error] = std::from_chars(text.data() + i, text.data() + text.size(), value);
        if (error == std::errc())
            numbers.push_back(value);
        i = static_cast<std::size_t>(end - text.data());
        if (error != std::errc())
            ++i;
    }
    return numbers;
}

// The sensor's names of what it refused, and this dialog's.
struct Refused {
    std::string_view sensor;
    const char* dialog;
};
constexpr Refused kRefusedActions[] = {
    {"Laser on refused:", "Laser ON"},
    {"Manual acquisition refused:", "Acquire ON"},
    {"Trigger test refused:", "Test Trigger"},
    {"Vibration test refused:", "Do Vibration"},
    {"Scan start refused:", "the scan start"},
};

// Why the sensor refused the settings, in this dialog's fields; empty when the reason is not
// one of the sensor's limits of a configuration.
std::string LimitInOwnWords(std::string_view limit)
{
    const std::vector<unsigned long> n = NumbersIn(limit);
    if (limit.find("points per line need at least") != std::string_view::npos && n.size() >= 3)
        return Format("Number Segments %lu is below the %lu it needs", n[2], n[1]);
    if ((limit.find("Digitizer CFG refused") != std::string_view::npos ||
         limit.find("Digitizer read refused") != std::string_view::npos) &&
        n.size() >= 2)
        return Format("its digitizer cannot read Samples per Pulse %lu x Number Segments %lu", n[0], n[1]);
    return {};
}

std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    if (text.starts_with("ERROR:"))
        text.remove_prefix(6);
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    return text;
}

}  // namespace

std::string ManualModeLogic::RefusalInOwnWords(const std::string& text, const std::string& refusedAlready)
{
    const std::string_view said = Trimmed(text);
    // The reason of a refusal said just before, on its own indented line.
    if (!refusedAlready.empty() && !text.empty() && text.front() == ' ') {
        const std::string words = LimitInOwnWords(said);
        return refusedAlready + ": " + (words.empty() ? std::string(said) : words);
    }
    if (constexpr std::string_view kConfig = "Scan configuration refused:"; said.starts_with(kConfig)) {
        std::string words = LimitInOwnWords(said);
        if (words.empty())
            words = Trimmed(said.substr(kConfig.size()));
        return "The sensor refused these settings" + (words.empty() ? std::string() : ": " + words) +
               ". Nothing is switched on until settings are accepted.";
    }
    if (const std::string words = LimitInOwnWords(said); !words.empty())
        return "The sensor refused these settings: " + words + ".";
    for (const Refused& r : kRefusedActions) {
        if (!said.starts_with(r.sensor))
            continue;
        std::string_view why = said.substr(r.sensor.size());
        while (!why.empty() && why.front() == ' ')
            why.remove_prefix(1);
        if (why.starts_with("the scan configuration sent last was refused"))
            return std::string("The sensor refused ") + r.dialog + ": it refused the settings sent with it";
        return std::string("The sensor refused ") + r.dialog + ": " + std::string(why);
    }
    if (said.starts_with("Manual Mode: continuous acquisition refused while an automatic scan runs"))
        return "The sensor refused Acquire ON: an automatic scan is running.";
    // Any other refusal of the sensor, as it said it (not its refusals of other topsides' links).
    if (said.find(" refused") != std::string_view::npos && !said.starts_with("Ethernet"))
        return "The sensor refused: " + std::string(said);
    return {};
}

void ManualModeLogic::ClearRefusal()
{
    view_.refusal.clear();
    pendingRefusal_.clear();
}

void ManualModeLogic::SensorSaid(const std::string& text)
{
    if (!manualMode_)
        return;
    // An indented line right after a refusal is its reason.
    if (!pendingRefusal_.empty() && !text.empty() && text.front() == ' ') {
        view_.refusal = RefusalInOwnWords(text, pendingRefusal_) + ".";
        pendingRefusal_.clear();
        return;
    }
    pendingRefusal_.clear();
    std::string words = RefusalInOwnWords(text);
    if (words.empty())
        return;
    // "The sensor refused Laser ON: it refused the settings sent with it": its reason follows.
    if (const std::size_t colon = words.find(": it refused the settings sent with it"); colon != std::string::npos)
        pendingRefusal_ = words.substr(0, colon);
    view_.refusal = std::move(words);
}

void ManualModeLogic::SetUnknownStatusTexts()
{
    for (std::string& line : view_.statusLines) {
        const std::size_t tab = line.find('\t');
        if (tab != std::string::npos)
            line = line.substr(0, tab + 1) + "--";
    }
    if (view_.statusLines[0].empty()) {
        SetStatusTexts(StatusBlock{});
        SetUnknownStatusTexts();
    }
}

void ManualModeLogic::Laser(bool on)
{
    controls_.laser = on;
    LaserClick();
}

void ManualModeLogic::Acquire(bool on)
{
    controls_.acquire = on;
    AcquireClick();
}

void ManualModeLogic::QueueAzimuth(float degrees)
{
    lastAzimuth_ = degrees;
    requests_.RequestManualAzimuth(degrees);
}

void ManualModeLogic::QueueElevation(float degrees)
{
    lastElevation_ = degrees;
    requests_.RequestManualElevation(degrees);
}

StatusBlock ManualModeLogic::Status()
{
    return store_.GetStatus();
}

void ManualModeLogic::LatestAcquisition(float& range, float& stdDev, float& peak)
{
    store_.GetManualData(packet_);
    range = packet_.GetRange();
    stdDev = packet_.GetRangeStdDev();
    peak = packet_.GetPeakPosition();
}
