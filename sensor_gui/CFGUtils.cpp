/*
 * Moves fixed-size configuration records between memory and one file per record. The typed read
 * and write methods differ just in record and extension; they view the record as bytes and go
 * through ReadRecord or WriteRecord, and writing ends in Replace. Loading a named configuration
 * takes two stages: the index record is read first, then the part files it names. The listing
 * methods scan the same folder to fill drop-down lists. The object holds no state but the logger,
 * so no call depends on an earlier one except through the files.
 */
#include "sensor_gui/CFGUtils.h"

#include "platform/PathMap.h"
#include "utils/AtomicFileWriter.h"
#include "utils/MessageSink.h"
#include "utils/NumberText.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// An empty path, which is how RecordPath refuses a name, becomes a null File just like a failed
// fopen, so callers need a single check. The deleter is not run for a null pointer.
File Open(const std::filesystem::path& path, const char* mode)
{
    return File(path.empty() ? nullptr : std::fopen(path.c_str(), mode), &std::fclose);
}

// The span aliases the record itself, so it must not outlive it, and the type's memory layout is
// the file layout. Changing a field or the packing of such a type makes saved files load wrongly.
template <typename T>
std::span<uint8_t> BytesOf(T& record)
{
    return {reinterpret_cast<uint8_t*>(&record), sizeof(T)};
}

template <typename T>
std::span<const uint8_t> BytesOf(const T& record)
{
    return {reinterpret_cast<const uint8_t*>(&record), sizeof(T)};
}

template <std::size_t N>
std::string NameField(const char (&field)[N])
{
    return CfgText(field);
}

std::filesystem::path Folder()
{
    return platform::MapPath(CFGUtils::kFolder);
}

}  // namespace

void CFGUtils::Report(const char* text) const
{
    // The text goes through "%s" so that a percent sign in it is not taken as a format.
    Log(logger_, kLevelError, "%s", text);
}

bool CFGUtils::ReadRecord(std::span<uint8_t> record, std::string_view name, std::string_view extension,
                          std::size_t maxLength) const
{
    // Clearing comes before the open so that a refused name or a missing file also leaves zeros
    // instead of the caller's old values.
    std::fill(record.begin(), record.end(), uint8_t{0});
    File file = Open(RecordPath(name, extension, maxLength), "rb");
    if (!file)
        return false;
    // A shorter file leaves the rest zero.
    (void)std::fread(record.data(), 1, record.size(), file.get());
    // True means the file was opened, not that it was full length: a 100-byte index file fills
    // bytes 0 to 99, leaves 100 to 391 zero and still succeeds.
    return true;
}

bool CFGUtils::WriteRecord(std::span<const uint8_t> record, std::string_view name, std::string_view extension) const
{
    return Replace(RecordPath(name, extension), record);
}

// A configuration is replaced whole or not at all: a full disk or a kill in the middle of a save
// leaves the one saved before, never a cut record that would load as zeros.
bool CFGUtils::Replace(const std::filesystem::path& path, std::span<const uint8_t> bytes) const
{
    // A refused name fails without a log line here; WriteStandardCFG reports the failed part
    // itself.
    if (path.empty())
        return false;
    const std::string error = ReplaceFileWhole(path, bytes);
    if (!error.empty())
        Log(logger_, kLevelError, "ERROR, CFG Utils, %s", error.c_str());
    return error.empty();
}

bool CFGUtils::ReadScannerCFG(ScannerCFG& r, std::string_view name) const { return ReadRecord(BytesOf(r), name, "scfg"); }
bool CFGUtils::WriteScannerCFG(const ScannerCFG& r, std::string_view name) const { return WriteRecord(BytesOf(r), name, "scfg"); }
bool CFGUtils::ReadAcfgRecord(AcfgRecord& r, std::string_view name) const { return ReadRecord(r, name, "acfg"); }
bool CFGUtils::WriteAcfgRecord(const AcfgRecord& r, std::string_view name) const { return WriteRecord(r, name, "acfg"); }
bool CFGUtils::ReadDigitizerCFG(DigitizerCFG& r, std::string_view name) const { return ReadRecord(BytesOf(r), name, "dcfg"); }
bool CFGUtils::WriteDigitizerCFG(const DigitizerCFG& r, std::string_view name) const { return WriteRecord(BytesOf(r), name, "dcfg"); }
bool CFGUtils::ReadPanTiltCFG(PanTiltCFG& r, std::string_view name) const { return ReadRecord(BytesOf(r), name, "ptcfg"); }
bool CFGUtils::WritePanTiltCFG(const PanTiltCFG& r, std::string_view name) const { return WriteRecord(BytesOf(r), name, "ptcfg"); }
bool CFGUtils::ReadEnvCFG(EnvCFG& r, std::string_view name) const { return ReadRecord(BytesOf(r), name, "ecfg"); }
bool CFGUtils::WriteEnvCFG(const EnvCFG& r, std::string_view name) const { return WriteRecord(BytesOf(r), name, "ecfg"); }
bool CFGUtils::WriteCFGIndex(const CFGIndex& r, std::string_view name) const { return WriteRecord(BytesOf(r), name, "cfg"); }

bool CFGUtils::ReadCFGIndex(CFGIndex& r, std::string_view name) const
{
    // The longer path limit applies to reading alone; WriteCFGIndex goes through WriteRecord,
    // which keeps the default of kMaxPath.
    return ReadRecord(BytesOf(r), name, "cfg", kMaxIndexPath);
}

bool CFGUtils::ReadProcessingCFG(ProcessingCFG& r, std::string_view name) const
{
    if (ReadRecord(BytesOf(r), name, "pcfg"))
        return true;
    // Must follow ReadRecord, which has zeroed the whole record by the time it fails.
    r.InterpolationFactor = 4.0;  // what the processing needs to run at all
    return false;
}

bool CFGUtils::WriteProcessingCFG(const ProcessingCFG& r, std::string_view name) const
{
    return WriteRecord(BytesOf(r), name, "pcfg");
}

// Fills three parts of cfg and leaves Env and PanTilt as the caller had them. A part that fails is
// left cleared, so cfg is not usable as a whole when this returns false.
bool CFGUtils::LoadCFGParts(const CFGIndex& index, FullCFG& cfg) const
{
    bool ok = true;
    const std::string digitizer = NameField(index.DigitizerName);
    const std::string scanner = NameField(index.ScannerName);
    const std::string processing = NameField(index.ProcessingName);
    // The number beside each name picks the reader: 0 digitizer, 1 scanner, anything else
    // processing. Keep the pairs and the conditional below in step when adding a part.
    for (const auto& [read, name] : {std::pair{0, digitizer}, std::pair{1, scanner}, std::pair{2, processing}}) {
        const bool done = read == 0   ? ReadDigitizerCFG(cfg.Digitizer, name)
                          : read == 1 ? ReadScannerCFG(cfg.Scanner, name)
                                      : ReadProcessingCFG(cfg.Processing, name);
        if (!done) {
            Log(logger_, kLevelError, "ERROR, CFG Utils, reading %s CFG file", name.c_str());
            ok = false;
        }
    }
    return ok;
}

bool CFGUtils::LoadNamedCFG(std::string_view name, FullCFG& cfg) const
{
    CFGIndex index;
    // When the index cannot be read, the && stops before LoadCFGParts and cfg stays untouched.
    return ReadCFGIndex(index, name) && LoadCFGParts(index, cfg);
}

bool CFGUtils::ReadStandardCFG(FullCFG& cfg) const
{
    bool ok = true;
    // The read is an argument of step, so it has already run when step looks at its result; one
    // failure therefore never skips the parts after it.
    auto step = [&](bool done, const char* message) {
        if (!done) {
            Report(message);
            ok = false;
        }
    };
    step(ReadDigitizerCFG(cfg.Digitizer, "scan"), "ERROR, reading standard digitizer CFG file");
    step(ReadScannerCFG(cfg.Scanner, "scan"), "ERROR, reading standard Scanner CFG file");
    step(ReadEnvCFG(cfg.Env, "scan"), "ERROR, reading standard ENV CFG file");
    step(ReadPanTiltCFG(cfg.PanTilt, "scan"), "ERROR, reading standard Pan Tilt CFG file");
    step(ReadProcessingCFG(cfg.Processing, "processing"), "ERROR, reading standard Processing CFG file");
    return ok;
}

// Each part is replaced on its own, so after a false return the standard set can mix new files
// with older ones.
bool CFGUtils::WriteStandardCFG(const FullCFG& cfg) const
{
    bool ok = true;
    auto step = [&](bool done, const char* message) {
        if (!done) {
            Report(message);
            ok = false;
        }
    };
    step(WriteDigitizerCFG(cfg.Digitizer, "scan"), "ERROR, writing standard digitizer CFG file");
    step(WriteScannerCFG(cfg.Scanner, "scan"), "ERROR, writing standard Scanner CFG file");
    step(WriteEnvCFG(cfg.Env, "scan"), "ERROR, writing standard ENV CFG file");
    step(WritePanTiltCFG(cfg.PanTilt, "scan"), "ERROR, writing standard Pan Tilt CFG file");
    step(WriteProcessingCFG(cfg.Processing, "processing"), "ERROR, writing standard Processing CFG file");
    return ok;
}

bool CFGUtils::SyncDigitizerFromScanner(std::string_view name) const
{
    CFGIndex index;
    FullCFG cfg{};
    // Stopping here matters because the whole digitizer record is written back below: going on
    // after a failed read would save a zeroed one. An unreadable processing part stops it too,
    // although its values are not used.
    if (!ReadCFGIndex(index, name) || !LoadCFGParts(index, cfg))
        return false;
    // With ScanMode 1, RecordMultiplier 500 and PointsPerLine 1000 the result is 500; in any other
    // mode it is 1000.
    cfg.Digitizer.NumWaveforms = cfg.Scanner.ScanMode == 1 ? cfg.Scanner.RecordMultiplier : cfg.Scanner.PointsPerLine;
    // Saved under the part name from the index, so every configuration naming that digitizer file
    // sees the change.
    return WriteDigitizerCFG(cfg.Digitizer, NameField(index.DigitizerName));
}

void CFGUtils::ListCFGFiles(std::string_view select, NameList& list) const
{
    list.names.clear();
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty loop instead of an
    // exception. Entries come in directory order, which is not sorted.
    for (const auto& entry : std::filesystem::directory_iterator(Folder(), ec)) {
        const std::string file = entry.path().filename().string();
        // The dot is part of the comparison, so "scan.scfg", ending in "scfg", is not taken for an
        // index file. The size test drops a file called just ".cfg".
        if (file.size() <= 4 || file.compare(file.size() - 4, 4, ".cfg") != 0 || file == "KVDCfg.cfg")
            continue;
        list.names.push_back(file.substr(0, file.size() - 4));
    }
    const auto found = std::find(list.names.begin(), list.names.end(), select);
    if (found != list.names.end())
        list.selected = static_cast<int>(found - list.names.begin());
}

void CFGUtils::ListFilesOfType(NameList& list, std::string_view extension, std::string_view select) const
{
    list.names.clear();
    list.selected = -1;
    const std::string suffix = "." + std::string(extension);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(Folder(), ec)) {
        const std::string file = entry.path().filename().string();
        // For extension "lcfg" the suffix has 5 characters, so "deck.lcfg" is listed as "deck".
        // The match is case-sensitive.
        if (file.size() <= suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        list.names.push_back(file.substr(0, file.size() - suffix.size()));
    }
    if (list.names.empty())
        return;
    // The first entry is whichever the directory scan returned first. A non-empty name that is not
    // found leaves -1 instead.
    if (select.empty()) {
        list.selected = 0;
        return;
    }
    const auto found = std::find(list.names.begin(), list.names.end(), select);
    if (found != list.names.end())
        list.selected = static_cast<int>(found - list.names.begin());
}

// A short file still returns true, and the bytes behind its end keep what the buffer held before;
// the count read is not passed on.
bool CFGUtils::ReadNamedFile(std::string_view fileName, std::span<uint8_t> buffer, uint16_t bytes) const
{
    File file = Open(RecordPath(fileName, ""), "rb");
    if (!file)
        return false;
    (void)std::fread(buffer.data(), 1, std::min<std::size_t>(bytes, buffer.size()), file.get());
    return true;
}

bool CFGUtils::WriteNamedFile(std::string_view fileName, std::span<const uint8_t> buffer, uint16_t bytes) const
{
    // The smaller of the two sizes is taken because asking first() for more than the span holds is
    // undefined.
    return Replace(RecordPath(fileName, ""), buffer.first(std::min<std::size_t>(bytes, buffer.size())));
}

bool CFGUtils::ParseNumberAfterEquals(std::string_view line, double& value)
{
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos)
        return false;
    std::string run;
    // A sign, space or exponent letter ends the run: "gain=2.5e3" gives 2.5, while "gain= 5" and
    // "gain=-5" give an empty run and so false, with value untouched.
    for (std::size_t i = equals + 1; i < line.size() && run.size() < 63; ++i) {
        const char c = line[i];
        // The cast is needed because isdigit is undefined for negative char values, which bytes
        // above 127 can be.
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.')
            break;
        run += c;
    }
    if (run.empty())
        return false;
    value = numtext::ToDouble(run);  // stops at a second '.', as the format expects
    return true;
}
