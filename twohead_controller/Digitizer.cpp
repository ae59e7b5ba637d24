/*
 * Runs a waveform digitizer through the scope driver, from opening the session to handing over a
 * finished line. Open obtains the session and buffers, Configure sets the device up from the
 * scan's settings, and FetchLine gathers a line's records piecemeal into one buffer and copies
 * them out only when all have arrived. The order is Open, Configure, then for each line Initiate
 * with the armed flag set before FetchLine, which clears it again. That flag is atomic because
 * another thread may clear it to end a fetch. Driver statuses pass through one check that logs
 * failures.
 */
#include "twohead_controller/Digitizer.h"

#include "platform/Clock.h"
#include "twohead_controller/HeadStatus.h"
#include "utils/MessageSink.h"
#include "utils/NumberText.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

using namespace devices;

namespace {
constexpr const char* kChannel = "0";
}  // namespace

// The parameters are copied, so later changes to the caller's set do not reach this object. The
// driver and the status block are held by reference and must outlive it.
Digitizer::Digitizer(ScopeDriver& driver, MessageSink* logger, HeadStatus& status, const HeadParameters& params)
    : driver_(driver), logger_(logger), status_(status), params_(params)
{
}

Digitizer::~Digitizer() = default;

// Negative statuses are errors; zero and positive ones, the driver's warnings, pass without a log
// entry.
bool Digitizer::Check(int32_t status, const char* call)
{
    if (status >= 0)
        return true;
    std::string code;
    std::string description;
    driver_.ErrorTexts(session_, status, &code, &description);
    Log(logger_, kLevelError, "%s: %s: %s", call, code.c_str(), description.c_str());
    return false;
}

bool Digitizer::Open()
{
    // Cleared first, so a failed reopening leaves the object refusing to configure or fetch.
    opened_ = false;
    if (!Check(driver_.Init("DIG1", false, false, &session_), "niScope_init"))
        return false;
    // Neither allocation lets an exception out: this one yields null and the vector's is caught,
    // so the single test below covers both.
    samples_.reset(new (std::nothrow) int16_t[kBufferSamples]);
    try {
        info_.assign(kMaxRecords, ScopeWaveformInfo{});
    } catch (const std::bad_alloc&) {
        info_.clear();
    }
    if (!samples_ || info_.size() != kMaxRecords) {
        Log(logger_, kLevelError, "Error allocating acquisition memory");
        return false;
    }
    if (!Check(driver_.ResetDevice(session_), "niScope_ResetDevice"))
        return false;
    opened_ = true;
    ReadTemperature();
    return true;
}

bool Digitizer::Configure(const GuiConfig& config)
{
    // Stored before the open check, so LinesOfSight and Samples report the requested sizes even
    // when this call fails.
    gain_ = config.Gain();
    n_ = config.LinesOfSight();
    s_ = config.Samples();
    if (!opened_) {
        Log(logger_, kLevelError, "Digitizer not open, scan not configured");
        return false;
    }
    ReadTemperature();
    const auto n = static_cast<int32_t>(n_);
    const auto s = static_cast<int32_t>(s_);
    // Must come before the settings below, since a reset would discard them.
    if (!Check(driver_.ResetDevice(session_), "niScope_ResetDevice"))
        return false;
    if (!Check(driver_.SetAttributeReal64(session_, kChannel, scope_attr::kInputImpedance, 50.0),
               "niScope_SetAttributeViReal64"))
        return false;
    if (!Check(driver_.ConfigureVertical(session_, kChannel, params_.digitizerVoltageRangeV, 0.0, 0, 1.0, true),
               "niScope_ConfigureVertical"))
        return false;
    if (!Check(driver_.ConfigureChanCharacteristics(session_, kChannel, 50.0, -1.0),
               "niScope_ConfigureChanCharacteristics"))
        return false;
    // The driver wants the reference position as a percentage of the record: count 150 of 1500
    // samples gives 10.0. The cast comes first to avoid integer division.
    const double refPosition = static_cast<double>(params_.digRefPosT0Cnts) / s * 100.0;
    if (!Check(driver_.ConfigureHorizontalTiming(session_, kScopeSampleRate, s, refPosition, n, true),
               "niScope_ConfigureHorizontalTiming"))
        return false;
    int32_t waveforms = 0;
    // FetchLine reserves one info entry and s samples per record, so the driver must deliver
    // exactly one waveform for each.
    if (!Check(driver_.ActualNumWfms(session_, kChannel, &waveforms), "niScope_ActualNumWfms"))
        return false;
    if (waveforms != n) {
        Log(logger_, kLevelError, "Error, Invalid number of waveforms, unequal to number of records");
        Log(logger_, kLevelError, "numWaveform %ld, numRecords %ld", static_cast<long>(waveforms),
            static_cast<long>(n));
        return false;
    }
    if (!Check(driver_.ConfigureTriggerEdge(session_, "0", params_.triggerLevelVolt, kScopeSlopePositive,
                                            params_.triggerCouplingType, 0.0, 0.0),
               "niScope_ConfigureTriggerEdge"))
        return false;
    // Set for the session and for the (empty) channel list, as the device wants both.
    if (!Check(driver_.SetAttributeReal64(session_, {}, scope_attr::kTermination, 50.0),
               "niScope_SetAttributeViReal64"))
        return false;
    if (!Check(driver_.SetAttributeReal64(session_, "", scope_attr::kTermination, 50.0),
               "niScope_SetAttributeViReal64"))
        return false;
    // The factor of 1000 applies to the value read back after this call's reset, not to a
    // remembered one.
    double scale = 0.0;
    if (!Check(driver_.GetAttributeReal64(session_, {}, scope_attr::kFilterScale, &scale),
               "niScope_GetAttributeViReal64"))
        return false;
    if (!Check(driver_.SetAttributeReal64(session_, {}, scope_attr::kFilterScale, scale * 1000.0),
               "niScope_SetAttributeViReal64"))
        return false;
    if (!Check(driver_.ExportSignal(session_, kScopeSignalRefTrigger, "VAL_PFI_0", "VAL_PFI_0"),
               "niScope_ExportSignal"))
        return false;
    return Check(driver_.SetAttributeBoolean(session_, {}, scope_attr::kAllowMoreRecords, true),
                 "niScope_SetAttributeViBoolean");
}

bool Digitizer::Initiate()
{
    return Check(driver_.InitiateAcquisition(session_), "niScope_InitiateAcquisition");
}

Digitizer::Fetch Digitizer::FetchLine(const records::RawRecord& record)
{
    // The product is formed in size_t so it cannot wrap. 2500 records of 1500 samples fill the
    // buffer exactly; 1501 samples would be refused.
    const uint32_t n = std::min(n_, kMaxRecords);
    const uint32_t s = s_;
    if (!opened_ || !samples_ || size_t{n} * s > kBufferSamples || record.LinesOfSight() != n ||
        record.Samples() != s) {
        armed_.store(false);
        return Fetch::Failed;
    }
    std::memset(samples_.get(), 0, size_t{n} * s * sizeof(int16_t));
    fetchTimer_.Start();
    uint32_t fetched = 0;
    int rounds = 0;
    bool complete = false;
    bool failed = false;
    // Leaving because the flag was cleared sets neither complete nor failed, which is what yields
    // Cancelled below.
    while (armed_.load()) {
        int32_t acquired = 0;
        if (!Check(driver_.GetAttributeInt32(session_, kChannel, scope_attr::kRecordsDone, &acquired),
                   "niScope_GetAttributeViInt32")) {
            failed = true;
            break;
        }
        // The device's count is capped at n, then reduced by what is already held. With 250 done
        // and 100 fetched, 150 are available: this round takes 100, the next 50.
        const int32_t available = std::min<int32_t>(acquired, static_cast<int32_t>(n)) - static_cast<int32_t>(fetched);
        const int32_t chunk = std::clamp<int32_t>(available, 0, kChunkRecords);
        if (chunk > 0) {
            // These two attributes select the records for the next fetch, counted from zero, so
            // they must be set before it.
            if (!Check(driver_.SetAttributeInt32(session_, kChannel, scope_attr::kFetchNumberOfRecords, chunk),
                       "niScope_SetAttributeViInt32") ||
                !Check(driver_.SetAttributeInt32(session_, kChannel, scope_attr::kFetchRecordNumber,
                                                 static_cast<int32_t>(fetched)),
                       "niScope_SetAttributeViInt32")) {
                failed = true;
                break;
            }
            // Records lie back to back: with 200 fetched and 1500 samples each, this chunk starts
            // at sample 300,000.
            const int32_t status =
                driver_.FetchBinary16(session_, kChannel, kFetchTimeoutSeconds, static_cast<int32_t>(s),
                                      {samples_.get() + size_t{fetched} * s, size_t{static_cast<uint32_t>(chunk)} * s},
                                      {info_.data() + fetched, static_cast<size_t>(chunk)});
            // A stop disarms the board and ends the shots while a fetch may still wait for the
            // line's last records: what it then misses is the stop's doing, not the board's fault,
            // and the line is cancelled without an error.
            if (status < 0 && !armed_.load())
                break;
            if (!Check(status, "niScope_FetchBinary16")) {
                failed = true;
                break;
            }
            fetched += static_cast<uint32_t>(chunk);
        }
        ++rounds;
        // Tested before the time limit, so a line completed in this round is not failed for being
        // late.
        if (fetched >= n) {
            complete = true;
            break;
        }
        // Both limits must be exceeded, so one long blocking fetch does not end the line by
        // itself. The timer runs from the start of the fetch and is not restarted by arriving
        // records.
        if (rounds > kNoTriggerRounds && fetchTimer_.GetElapsedSeconds() > kNoTriggerSeconds) {
            Log(logger_, kLevelError, "Error, Check External RF cable - no trigger.");
            failed = true;
            break;
        }
        // Waiting for the next shots: a short pause instead of spinning a core.
        if (chunk == 0)
            platform::Sleep(kEmptyPollMs);
    }
    // Done after the loop, so the query never delays fetching records.
    if (temperatureTimer_.GetElapsedSeconds() > kTemperaturePeriodSeconds)
        ReadTemperature();
    armed_.store(false);
    if (failed)
        return Fetch::Failed;
    if (!complete)
        return Fetch::Cancelled;  // stopped: the record keeps no stale samples as a line
    CopyLine(record, {samples_.get(), size_t{n} * s}, {info_.data(), n});
    return Fetch::Complete;
}

void Digitizer::CopyLine(const records::RawRecord& record, std::span<const int16_t> samples,
                         std::span<const ScopeWaveformInfo> info)
{
    // The smaller of the two sizes bounds the copy, so neither span is overrun.
    std::span<int16_t> target = record.Samples16();
    std::memcpy(target.data(), samples.data(), std::min(target.size_bytes(), samples.size_bytes()));
    const uint32_t n = std::min<uint32_t>(record.LinesOfSight(), static_cast<uint32_t>(info.size()));
    if (n == 0)
        return;
    // Line times count from the first waveform: absolute starts of 12.50 and 12.75 become 0 and
    // 0.25. The return above protects this access when there is no info.
    const double first = info[0].absoluteStart;
    for (uint32_t j = 0; j < n; ++j) {
        record.SetTriggerTime(j, info[j].relativeStart);
        record.SetLineTime(j, info[j].absoluteStart - first);
    }
}

void Digitizer::ReadTemperature()
{
    // Restarted before the read, so after a failure FetchLine waits a full period before retrying;
    // the status block keeps its previous value.
    temperatureTimer_.Start();
    double celsius = 0.0;
    if (!Check(driver_.GetAttributeReal64(session_, {}, scope_attr::kDeviceTemperature, &celsius),
               "niScope_GetAttributeViReal64"))
        return;
    std::printf("temp: %s\n", numtext::Fixed(celsius, 6).c_str());
    status_.Write(nxstatus::kDigitizerTemperature, static_cast<float>(celsius));
}

void Digitizer::AbortAndReset()
{
    armed_.store(false);
    if (!opened_)
        return;
    // The results are ignored so that the reset is attempted even when the abort fails. Configure
    // must run again before the next line.
    Check(driver_.Abort(session_), "niScope_Abort");
    Check(driver_.ResetDevice(session_), "niScope_ResetDevice");
}
