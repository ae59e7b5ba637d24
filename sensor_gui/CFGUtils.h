#pragma once
// Fixed-size binary configuration records kept as files in the configuration folder
// ("C:\KVD\CFG", under KVD_ROOT): one file kind per configuration block, the index record of a
// named configuration, the standard set of part files, and the viewers' layer file (.lcfg).
// Block and index files are raw little-endian images of their records, without header or
// checksum; the layer file is written field by field (36 packed bytes per layer).
//
// Names come from the caller without folder and extension; a name holding a path separator or
// "..", or a path longer than the program's 63 characters (127 for an index read), is refused.
// A read that fails leaves a zeroed record (the processing record with its interpolation factor
// 4.0). The operations that load or save several parts report each failed part on the logger and
// carry on with the next.
#include "processing/ConfigBlocks.h"
#include "processing/LayerFile.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class MessageSink;

#pragma pack(push, 1)
// The index record of a named configuration: the names of its part files. The other bytes are
// kept as they are.
struct CFGIndex {
    uint8_t Opaque0[64] = {};
    char ScannerName[64] = {};
    char DigitizerName[64] = {};
    uint8_t Opaque192[128] = {};
    char ProcessingName[64] = {};
    uint8_t Opaque384[8] = {};
};

#pragma pack(pop)
static_assert(sizeof(CFGIndex) == 392);
static_assert(offsetof(CFGIndex, ScannerName) == 64 && offsetof(CFGIndex, DigitizerName) == 128 &&
              offsetof(CFGIndex, ProcessingName) == 320);

using AcfgRecord = std::array<uint8_t, 8>;

// A drop-down list as the dialogs fill it: names and the selected entry (-1: none).
struct NameList {
    std::vector<std::string> names;
    int selected = -1;
};

class CFGUtils {
public:
    static constexpr const char* kFolder = config_records::kFolder;
    static constexpr std::size_t kMaxPath = config_records::kMaxPath;
    static constexpr std::size_t kMaxIndexPath = 127;

    explicit CFGUtils(MessageSink* logger = nullptr) : logger_(logger) {}

    bool ReadScannerCFG(ScannerCFG& record, std::string_view name) const;
    bool WriteScannerCFG(const ScannerCFG& record, std::string_view name) const;
    bool ReadAcfgRecord(AcfgRecord& record, std::string_view name) const;
    bool WriteAcfgRecord(const AcfgRecord& record, std::string_view name) const;
    bool ReadProcessingCFG(ProcessingCFG& record, std::string_view name) const;
    bool WriteProcessingCFG(const ProcessingCFG& record, std::string_view name) const;
    bool ReadDigitizerCFG(DigitizerCFG& record, std::string_view name) const;
    bool WriteDigitizerCFG(const DigitizerCFG& record, std::string_view name) const;
    bool ReadPanTiltCFG(PanTiltCFG& record, std::string_view name) const;
    bool WritePanTiltCFG(const PanTiltCFG& record, std::string_view name) const;
    bool ReadEnvCFG(EnvCFG& record, std::string_view name) const;
    bool WriteEnvCFG(const EnvCFG& record, std::string_view name) const;
    bool ReadCFGIndex(CFGIndex& record, std::string_view name) const;
    bool WriteCFGIndex(const CFGIndex& record, std::string_view name) const;

    // Digitizer, scanner and processing parts named by the index into `cfg`.
    bool LoadCFGParts(const CFGIndex& index, FullCFG& cfg) const;
    bool LoadNamedCFG(std::string_view name, FullCFG& cfg) const;
    bool ReadStandardCFG(FullCFG& cfg) const;
    bool WriteStandardCFG(const FullCFG& cfg) const;
    // Waveforms per line of the named configuration's digitizer part from its scanner part.
    bool SyncDigitizerFromScanner(std::string_view name) const;

    // The .cfg names of the folder (without "KVDCfg.cfg"), `select` selected when present.
    void ListCFGFiles(std::string_view select, NameList& list) const;
    // The names of the folder's files with this extension; the first selected when `select` is
    // empty.
    void ListFilesOfType(NameList& list, std::string_view extension, std::string_view select) const;

    // A file of the folder by its full name: up to `bytes` into the buffer (not cleared first).
    bool ReadNamedFile(std::string_view fileName, std::span<uint8_t> buffer, uint16_t bytes) const;
    bool WriteNamedFile(std::string_view fileName, std::span<const uint8_t> buffer, uint16_t bytes) const;

    // The number that directly follows the first '=': digits and '.' (at most 63 of them).
    static bool ParseNumberAfterEquals(std::string_view line, double& value);

    // The viewers' layer file (processing/LayerFile.h).
    bool ReadLayers(std::span<LayerSettings> layers, std::string_view name) const { return ::ReadLayers(layers, name); }
    bool WriteLayers(std::span<const LayerSettings> layers, std::string_view name) const { return ::WriteLayers(layers, name); }

    // The host path of a record file; empty when the name is refused.
    static std::filesystem::path RecordPath(std::string_view name, std::string_view extension,
                                            std::size_t maxLength = kMaxPath)
    {
        return config_records::RecordPath(name, extension, maxLength);
    }

private:
    bool ReadRecord(std::span<uint8_t> record, std::string_view name, std::string_view extension,
                    std::size_t maxLength = kMaxPath) const;
    bool WriteRecord(std::span<const uint8_t> record, std::string_view name, std::string_view extension) const;
    bool Replace(const std::filesystem::path& path, std::span<const uint8_t> bytes) const;
    void Report(const char* text) const;

    MessageSink* logger_;
};
