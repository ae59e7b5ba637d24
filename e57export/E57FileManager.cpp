/*
 * Writes point arrays out as E57 files and merges existing E57 files into a multi-scan or
 * single-scan file. Direct writes go through WriteThroughTemporary, which builds under a temporary
 * name and hands the result to Publish. Merges take two passes: InspectSource reads a source to
 * its end and records counts and bounds, then the source is opened again and CopyPoints moves its
 * points block by block from reader to writer. FinishBuild then closes the output, has
 * VerifyOutput count its points and publishes it. The writer, the reader, the point block and the
 * renumbering counters are members shared by these steps, so one operation must end before the
 * next begins.
 */
#include "e57export/E57FileManager.h"

#include <algorithm>
#include <cfloat>
#include <cstdio>

#include <filesystem>
#include <fstream>

#include "utils/AtomicFileWriter.h"
#include "processing/ProcessingSettings.h"
#include "processing/PtArray.h"
#include "utils/MessageSink.h"

namespace fs = std::filesystem;

namespace {

// The fields every copied scan carries, in both builds.
constexpr uint32_t kCopyFields = kE57RowColumn | kE57Intensity | kE57CartesianInvalidState | kE57ScanAngles;

// Appends the scan's position in the output to its GUID, so two sources carrying the same GUID
// still give different ones: "abc" with 7 becomes "abc_007", with 1000 "abc_1000". Three digits
// are a minimum width, not a limit. A GUID too long for the buffer is cut by snprintf, and the
// number at its end is then lost first.
std::string Numbered(const std::string& guid, int n) {
    char text[400];
    std::snprintf(text, sizeof text, "%s_%03d", guid.c_str(), n);
    return text;
}

// While a file is built under its temporary name, the writer's failures name the output, the
// file the operator knows, not the temporary that will be gone.
class NamedInMessages {
public:
    // Holds only a reference, so the writer must outlive this object. Clearing the name in the
    // destructor covers each early return of the build functions.
    NamedInMessages(E57Interface& writer, const std::string& name) : writer_(writer) { writer_.SetNameInMessages(name); }
    ~NamedInMessages() { writer_.SetNameInMessages({}); }
    NamedInMessages(const NamedInMessages&) = delete;
    NamedInMessages& operator=(const NamedInMessages&) = delete;

private:
    E57Interface& writer_;
};

// weakly_canonical resolves the part of a path that exists and normalizes the rest, so an output
// that has not been written yet can still be compared with a source. When either path cannot be
// resolved, the plain texts are compared instead.
bool SamePath(const std::string& a, const std::string& b) {
    std::error_code ec1, ec2;
    const fs::path pa = fs::weakly_canonical(a, ec1), pb = fs::weakly_canonical(b, ec2);
    return (ec1 || ec2) ? a == b : pa == pb;
}

}  // namespace

// The writer and the reader are built from the member m_versionText, not from the parameter, which
// has been moved from by then. This relies on m_versionText being declared before both of them in
// the class.
E57FileManager::E57FileManager(std::string versionText, MessageSink* logger)
    : m_logger(logger), m_versionText(std::move(versionText)), m_writer(m_versionText, logger), m_reader(m_versionText, logger) {}

bool E57FileManager::Publish(const std::string& temporary, const std::string& outputPath) {
    // The E57 layer writes by name: the file it built is put in place as every saved file is.
    const std::string unsaved = PublishWhole(temporary, outputPath);
    // PublishWhole answers with an empty text on success and otherwise with the message to log.
    if (unsaved.empty()) return true;
    Log(m_logger, kLevelError, "ERROR - %s", unsaved.c_str());
    DropTemporary(temporary);
    return false;
}

// The reset comes first, so that the offsets and settings given here apply to the file about to be
// written and not to the one before it.
void E57FileManager::PrepareWriter(const float* azimuthOffset, const float* elevationOffset,
                                   const ProcessingSettings* settings) {
    m_writer.Reset();
    // The offsets count only as a pair: when just one pointer is null, the other value is ignored
    // as well and both become kNoOffset.
    if (azimuthOffset && elevationOffset) m_writer.SetAngleOffsets(*azimuthOffset, *elevationOffset);
    else m_writer.SetAngleOffsets(E57Interface::kNoOffset, E57Interface::kNoOffset);
    m_writer.SetProcessingSettings(settings);
}

// Written under a temporary name and moved into place once complete, like every other output:
// a crash or a failure never leaves a file that looks finished.
bool E57FileManager::WriteThroughTemporary(const std::string& filePath,
                                           const std::function<bool(const std::string&)>& write) {
    // The callback gets the temporary name, while messages and the final move use filePath. Both
    // ways of failing, a false result and an E57 exception, drop the temporary file; exceptions of
    // other types pass through to the caller.
    const std::string temporary = TemporaryPathOf(filePath).string();
    m_writer.SetNameInMessages(filePath);
    try {
        if (!write(temporary)) {
            DropTemporary(temporary);
            return false;
        }
    } catch (const e57::E57Exception& e) {
        Log(m_logger, kLevelError, "ERROR - E57 file %s not written: %s", filePath.c_str(), e.what());
        DropTemporary(temporary);
        return false;
    }
    return Publish(temporary, filePath);
}

// The preparation must precede the write, because WriteScan is not passed the offsets or the
// settings and relies on what PrepareWriter set. m_block is lent as the working buffer, so its
// contents do not survive this call.
bool E57FileManager::WriteScanFile(const PtArray& points, const std::string& scanName, const std::string& filePath,
                                   const double* dateTime, const float* azimuthOffset, const float* elevationOffset,
                                   const ProcessingSettings* settings, int32_t selection, bool normals) {
    PrepareWriter(azimuthOffset, elevationOffset, settings);
    return WriteThroughTemporary(filePath, [&](const std::string& temporary) {
        return m_writer.WriteScan(points, m_block, temporary, scanName, dateTime, selection, normals);
    });
}

// The result always holds a value here: true when the file was published, false when writing or
// publishing failed. Both scans go into one temporary file, so a failure in either leaves neither
// behind.
std::optional<bool> E57FileManager::WriteRecordingFile(const PtArray& points, const std::string& filePath,
                                                       const std::string& saturatedName,
                                                       const std::string& unsaturatedName, const double* dateTime,
                                                       const float* azimuthOffset, const float* elevationOffset,
                                                       const ProcessingSettings* settings) {
    PrepareWriter(azimuthOffset, elevationOffset, settings);
    return WriteThroughTemporary(filePath, [&](const std::string& temporary) {
        return m_writer.WriteRecordingScans(points, m_block, temporary, saturatedName, unsaturatedName, dateTime);
    });
}

bool E57FileManager::WriteEmptyScanFile(const std::string& filePath, const std::string& scanName,
                                        const ProcessingSettings* settings, const double* dateTime) {
    // A scan of no points: a valid points vector without records, so no reader ever takes
    // an invented point for a measured one.
    const PtArray none;
    // The null offsets make PrepareWriter set both angles to kNoOffset. Selection 0 has nothing to
    // choose from in an empty array.
    return WriteScanFile(none, scanName, filePath, dateTime, nullptr, nullptr, settings, 0, false);
}

// Replaces the list of earlier calls. Names are collected first and filtered afterwards, because
// sorting must come before the kMaxFiles limit: otherwise the file system's order would decide
// which files are used.
void E57FileManager::ListE57Files(const std::string& folder) {
    m_files.clear();
    std::error_code ec;
    std::vector<std::string> names;
    // The error_code forms keep a failing directory from throwing. An error while advancing ends
    // the loop, and the names found up to then are still used after the message is logged.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // The type check has its own error code, so one entry whose type cannot be read does not
        // end the listing. Such an entry stays a candidate, and AddE57File decides by trying to
        // open it.
        std::error_code typeEc;
        if (it->is_directory(typeEc)) continue;
        names.push_back(it->path().filename().string());
    }
    if (ec && m_logger) m_logger->LogMessageLevel(kLevelError, "ERROR - cannot list the folder %s", folder.c_str());
    // Directory order is the file system's; sorted, an aggregation is the same on every run.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (static_cast<int>(m_files.size()) >= kMaxFiles) {
            Log(m_logger, kLevelWarning, "Warning: only the first %d E57 files of %s are used", kMaxFiles,
                folder.c_str());
            break;
        }
        AddE57File(folder, name);
    }
}

void E57FileManager::AddE57File(const std::string& folder, const std::string& name) {
    const fs::path path = fs::path(folder) / name;
    // The file's own extension decides, exactly ".e57": a folder named "x.e57" or a file
    // "b.E57" is not taken.
    if (path.extension().string() != ".e57") return;
    const std::string text = path.string();
    // Duplicates are recognized by the exact path text, so adding the same folder and name twice
    // keeps one entry.
    if (std::find(m_files.begin(), m_files.end(), text) != m_files.end()) return;
    // Opening the file here leaves out what cannot be read at all. Whether it is a usable E57 file
    // is found out later, in InspectSource.
    if (!std::ifstream(text, std::ios::binary).is_open()) return;
    m_files.push_back(text);
}

bool E57FileManager::AggregateMultiScan(const std::string& folder, const std::string& outputPath) {
    if (folder.empty()) return true;
    ListE57Files(folder);
    // An output left in the same folder by an earlier run would be listed too. It has to be taken
    // out here, since CheckOutputNotSource would otherwise refuse the whole build. FileList then
    // shows the list without it.
    std::erase_if(m_files, [&](const std::string& f) { return SamePath(f, outputPath); });
    return BuildMultiScanFile(m_files, outputPath);
}

bool E57FileManager::AggregateSingleScan(const std::string& folder, const std::string& outputPath) {
    if (folder.empty()) return true;
    ListE57Files(folder);
    std::erase_if(m_files, [&](const std::string& f) { return SamePath(f, outputPath); });
    return BuildSingleScanFile(m_files, outputPath);
}

// Guards the builds that are called with an explicit list. It stops at the first empty text, just
// as the build loops do, so entries behind that one are neither checked nor used.
bool E57FileManager::CheckOutputNotSource(const std::vector<std::string>& files, const std::string& outputPath) {
    for (const auto& f : files) {
        if (f.empty()) break;
        if (SamePath(f, outputPath)) {
            Log(m_logger, kLevelError, "ERROR - the output %s is also a source file; nothing written",
                outputPath.c_str());
            return false;
        }
    }
    return true;
}

// Called before each block read for copying, so that values left by the block or scan before
// cannot be taken for values of the current one.
void E57FileManager::ClearBlock() {
    E57Interface::ClearPointBuffers(m_block);
    m_block.cartesianInvalidState.fill(0);
}

// Reads the whole file (headers and every point) before any of it is copied, and records what
// the copy needs: counts, and index bounds that really hold the values to be written.
bool E57FileManager::InspectSource(const std::string& path, SourceFile& source, bool renumber) {
    // Starts from an empty record, so nothing of an earlier source is mixed in. After a failure
    // the record may be partly filled, and the callers discard it.
    source = SourceFile{path, {}};
    m_reader.Reset();
    try {
        if (!m_reader.OpenExistingFile(path)) {
            Log(m_logger, kLevelError, "ERROR - %s holds no usable scan; skipped", path.c_str());
            m_reader.Reset();
            return false;
        }
        for (int32_t k = 0; k < m_reader.ScanCount(); ++k) {
            SourceScan s;
            s.name = m_reader.ScanName(k);
            s.guid = m_reader.ScanGuid(k);
            const E57ScanLimits& limits = m_reader.ScanLimits(k);
            // The declared bounds are only a starting point. The loop below can widen them but
            // never narrow them: declared rows 0 to 99 with a point in row 120 give 0 to 120.
            if (limits.indexBounds) s.index = *limits.indexBounds;
            if (limits.intensityLimits) {
                s.hasIntensity = true;
                s.intensity = *limits.intensityLimits;
            }
            if (limits.cartesianBounds) {
                s.hasCartesian = true;
                s.cartesian = *limits.cartesianBounds;
            }
            const bool angles = m_reader.HasScanAngles(k);
            int32_t n = 0;
            do {
                ClearBlock();
                n = m_reader.ReadScanData(k, m_block, kCopyFields);
                for (int i = 0; i < n; ++i) {
                    const size_t j = static_cast<size_t>(i);
                    if (angles) s.angles.Add(m_block.scanAz[j], m_block.scanEl[j]);
                    // Row and column extremes are taken from the source's own indices, so this
                    // must run before RenumberColumns, which overwrites the columns in the block.
                    s.index.rowMinimum = std::min(s.index.rowMinimum, m_block.rowIndex[j]);
                    s.index.rowMaximum = std::max(s.index.rowMaximum, m_block.rowIndex[j]);
                    s.index.columnMinimum = std::min(s.index.columnMinimum, m_block.columnIndex[j]);
                    s.index.columnMaximum = std::max(s.index.columnMaximum, m_block.columnIndex[j]);
                }
                if (renumber) {
                    RenumberColumns(n);
                    for (int i = 0; i < n; ++i) {
                        s.renumberedColumnMaximum = std::max<int64_t>(s.renumberedColumnMaximum, m_block.columnIndex[static_cast<size_t>(i)]);
                    }
                }
                s.points += static_cast<uint64_t>(n);
            } while (n == E57Interface::kBlockSize);
            // Scans without points are recorded as well. The copying passes look up entry k of
            // this list for scan k of the reopened file, so leaving one out would shift all that
            // follow.
            source.scans.push_back(std::move(s));
        }
    } catch (const e57::E57Exception& e) {
        Log(m_logger, kLevelError, "ERROR - E57 file %s skipped: %s", path.c_str(), e.what());
        m_reader.Reset();
        return false;
    }
    // The reader is released on success and on failure alike, which leaves it free for the next
    // source or for the copying pass.
    m_reader.Reset();
    return true;
}

// m_config must already hold the file fields of the source. When its GUID is missing, the new one
// is stored in m_config itself, and the callers pass m_config.guid to CreateNewFile afterwards, so
// this call has to come first.
E57RootFields E57FileManager::RootFieldsFromConfig(const std::vector<SourceFile>& sources) {
    E57RootFields f;
    // A file guid is required; a source of another writer may not have one.
    if (m_config.guid.empty()) {
        // The digest covers the version text and, scan by scan, the name, GUID, point count and
        // Cartesian bounds. Paths are left out, so moving or renaming the sources does not alter
        // the GUID unless it changes their order.
        ContentDigest d;
        d.AddText(m_versionText);
        for (const SourceFile& source : sources) {
            for (const SourceScan& scan : source.scans) {
                d.AddText(scan.name);
                d.AddText(scan.guid);
                d.AddValue(scan.points);
                for (float v : {scan.cartesian.xMinimum, scan.cartesian.xMaximum, scan.cartesian.yMinimum,
                                 scan.cartesian.yMaximum, scan.cartesian.zMinimum, scan.cartesian.zMaximum})
                    d.AddValue(v);
            }
        }
        m_config.guid = ContentGuidString(d, "built file");
    }
    f.creationDateTime = m_config.creationDateTime;
    f.versionMajor = static_cast<int32_t>(m_config.versionMajor);
    f.versionMinor = static_cast<int32_t>(m_config.versionMinor);
    f.quorin = m_config.quorin;
    f.e57LibraryVersion = m_config.libraryVersion;
    f.coordinateMetadata = m_config.coordinateMetadata;
    f.isAtomicClockReferenced = static_cast<int32_t>(m_config.atomicClock);
    f.quorinVersion = m_versionText;
    return f;
}

// Rewrites the block's columns in place and carries its state from block to block and file to file
// in two members. Starting from -1 and 0, columns 0, 1, 2, 0, 1 become 0, 1, 2, 3, 4: at the
// second 0 the offset grows by 2 + 1. A fall inside one scan counts too, so 5, 3 becomes 5, 9.
// Both members must be reset before a pass, and both passes must see the same points in the same
// order.
void E57FileManager::RenumberColumns(int n) {
    // Lines of a later scan follow those of the one before: whenever the column index falls
    // back, the offset grows past the last line seen.
    for (int i = 0; i < n; ++i) {
        int32_t& c = m_block.columnIndex[static_cast<size_t>(i)];
        if (c < m_nLastLineId) m_nColumnOffset += m_nLastLineId + 1;
        // The source's index is remembered, not the shifted one, because the next comparison is
        // between source indices.
        m_nLastLineId = c;
        // The sum is formed in 64 bits and then limited, so a very large offset ends at INT32_MAX
        // instead of wrapping to a negative column.
        c = static_cast<int32_t>(std::clamp<int64_t>(c + m_nColumnOffset, INT32_MIN, INT32_MAX));
    }
}

// A refused block clears the result but does not stop the copying. `copied` counts accepted points
// only, so the caller can compare it with the count found by InspectSource and notice a source
// that came up short.
bool E57FileManager::CopyPoints(int32_t scan, bool renumber, uint64_t& copied) {
    bool ok = true;
    copied = 0;
    int32_t n = 0;
    do {
        ClearBlock();
        n = m_reader.HasImageFile() ? m_reader.ReadScanData(scan, m_block, kCopyFields) : 0;
        m_writer.SetCoordinateMode(1);
        if (n > 0) {
            if (renumber) RenumberColumns(n);
            if (m_writer.WriteScanData(n, m_block, kCopyFields)) copied += static_cast<uint64_t>(n);
            else ok = false;
        }
    } while (n == E57Interface::kBlockSize);
    return ok;
}

// Compares the number of scans first and then each scan's point count with what was copied. It
// uses the shared reader, so no source may still be needed in it, and it overwrites m_block.
bool E57FileManager::VerifyOutput(const std::string& builtPath, const std::string& outputPath,
                                  const std::vector<uint64_t>& pointsPerScan) {
    m_reader.Reset();
    bool ok = false;
    try {
        if (m_reader.OpenExistingFile(builtPath) && m_reader.ScanCount() == static_cast<int32_t>(pointsPerScan.size())) {
            ok = true;
            for (int32_t k = 0; k < m_reader.ScanCount(); ++k) {
                int32_t n = 0;
                uint64_t total = 0;
                do {
                    // No optional field is requested and the block is not cleared: only the number
                    // of points returned matters here.
                    n = m_reader.ReadScanData(k, m_block, 0);
                    total += static_cast<uint64_t>(n);
                } while (n == E57Interface::kBlockSize);
                ok = ok && total == pointsPerScan[static_cast<size_t>(k)];
            }
        }
    } catch (const e57::E57Exception& e) {
        Log(m_logger, kLevelError, "     %s", e.what());
        ok = false;
    }
    m_reader.Reset();
    if (!ok && m_logger) m_logger->LogMessageLevel(kLevelError, "ERROR - %s did not read back complete", outputPath.c_str());
    return ok;
}

bool E57FileManager::FinishBuild(bool created, bool ok, const std::string& temporary, const std::string& outputPath,
                                 const std::vector<uint64_t>& pointsPerScan, bool publishPartial) {
    if (!created) return false;
    // An aggregation that skipped an unusable source still publishes what it copied (and
    // reports the skip by returning false); a file that does not read back is always dropped.
    const bool closed = m_writer.CloseFile();
    if (!closed || (!ok && !publishPartial) || !VerifyOutput(temporary, outputPath, pointsPerScan)) {
        DropTemporary(temporary);
        return false;
    }
    // With publishPartial set, a build that skipped a source puts its file in place and still
    // returns false. A false result therefore does not prove that no output exists.
    return Publish(temporary, outputPath) && ok;
}

// The writer is reset before the removal, as some platforms refuse to delete a file that is still
// open. The error code is ignored on purpose: the temporary may never have been created, and the
// failure that led here is already being reported by the return value.
void E57FileManager::DropTemporary(const std::string& temporary) {
    m_writer.Reset();
    std::error_code ec;
    fs::remove(temporary, ec);
}

bool E57FileManager::BuildMultiScanFile(const std::vector<std::string>& files, const std::string& outputPath) {
    return BuildMultiScan(files, outputPath, MultiScanBuild::Aggregation);
}

// The file-level scan-angle extents describe every point written, whatever the source files
// said of theirs; with no point at all they hold the value of a missing angle.
void E57FileManager::SetAngleExtents(E57RootFields& root, const AngleExtents& angles) {
    if (root.quorin) angles.WriteTo(*root.quorin);
}

bool E57FileManager::BuildMultiScan(const std::vector<std::string>& files, const std::string& outputPath,
                                    MultiScanBuild kind) {
    // A recording's own part files are combined while its processing is logged: only an
    // aggregation reports its progress, failures are reported either way.
    const bool aggregation = kind == MultiScanBuild::Aggregation;
    if (m_logger && aggregation) {
        m_logger->LogMessage("Building aggregated multi-scan file... %s", outputPath.c_str());
        m_logger->LogMessage("From files...");
    }
    if (!CheckOutputNotSource(files, outputPath)) return false;
    const std::string temporary = TemporaryPathOf(outputPath).string();
    m_writer.Reset();
    const NamedInMessages named(m_writer, outputPath);
    bool created = false, ok = true, any = false;
    // Every source is read through first: the root of the new file carries the angle extents
    // of all the points it will hold.
    std::vector<SourceFile> sources;
    AngleExtents angles;
    for (const auto& path : files) {
        if (path.empty()) break;
        // Tells a list that names no file, which is a success with nothing to do, from one whose
        // files gave no output.
        any = true;
        if (m_logger && aggregation) m_logger->LogMessage("     %s", path.c_str());
        SourceFile source;
        if (!InspectSource(path, source)) {
            ok = false;
            continue;
        }
        // Extents are gathered from sources that were read completely; those of a skipped file
        // never reach the root.
        for (const SourceScan& s : source.scans) angles.Add(s.angles);
        sources.push_back(std::move(source));
    }
    int n = 0;
    std::vector<uint64_t> pointsPerScan;
    for (const SourceFile& source : sources) {
        const std::string& path = source.path;
        try {
            m_reader.Reset();
            if (!m_reader.OpenExistingFile(path)) {
                ok = false;
                continue;
            }
            // Read anew for every source, so FileConfig shows the last one opened after the build.
            // The root fields come from the source that is current when the output is created.
            m_config = E57FileConfig{};
            m_reader.ReadFileConfig(m_config);
            for (int32_t k = 0; k < m_reader.ScanCount(); ++k) {
                const SourceScan& s = source.scans.at(static_cast<size_t>(k));
                // An aggregation holds the measured scans; a scan without points adds nothing.
                if (aggregation && s.points == 0) continue;
                // n counts scans across all sources. The break leaves only this source's loop, so
                // a later source with a scan to add reports its own first one left out.
                if (n >= E57Interface::kMaxScans) {
                    Log(m_logger, kLevelError, "ERROR - more than %d scans; scan %s of %s left out",
                        E57Interface::kMaxScans, s.name.c_str(), path.c_str());
                    ok = false;
                    break;
                }
                E57ScanLimits limits;
                E57ScanInfo info;
                std::string name, guid;
                m_reader.ReadScanHeader(k, &name, &guid, &limits, &info);
                const std::string scanGuid = Numbered(guid, n);
                // The file is created only when the first scan to be written turns up, so sources
                // without such a scan leave nothing on disk. CreateNewFile takes that scan's name
                // and GUID too, which is why only later scans go through AddScan.
                if (!m_writer.HasImageFile()) {
                    E57RootFields root = RootFieldsFromConfig(sources);
                    SetAngleExtents(root, angles);
                    if (!m_writer.CreateNewFile(temporary, name, m_config.guid, scanGuid, false, root)) {
                        m_reader.Reset();
                        DropTemporary(temporary);
                        return false;
                    }
                    created = true;
                } else if (!m_writer.AddScan(name, scanGuid)) {
                    ok = false;
                    break;
                }
                ++n;
                if (!info.text) info.text = std::make_unique<E57TextInfo>();
                // The source's declared bounds are replaced by the inspected ones, which cover
                // every row and column index found in the points.
                limits.indexBounds = std::make_unique<E57IndexBounds>(s.index);
                m_writer.WriteScanHeader(&limits, &info);
                m_writer.CreatePointGrouping();
                uint64_t copied = 0;
                if (!CopyPoints(k, false, copied) || copied != s.points) ok = false;
                m_writer.WritePointGrouping();
                // The copied count is stored, not the expected one: the read-back then checks what
                // was really handed to the writer, while a shortfall has already been recorded in
                // `ok`.
                pointsPerScan.push_back(copied);
            }
            m_reader.CloseFile();
        } catch (const e57::E57Exception& e) {
            // The source read completely a moment ago: the output cannot be trusted now.
            Log(m_logger, kLevelError, "ERROR - building %s failed at %s: %s", outputPath.c_str(), path.c_str(),
                e.what());
            m_reader.Reset();
            // Even an aggregation gives up the whole file here, unlike for a source that fails in
            // the first pass, which is just skipped.
            DropTemporary(temporary);
            return false;
        }
    }
    if (!created) {
        // Sources that read well but hold no point: nothing to aggregate, nothing wrong.
        if (any && ok && aggregation) {
            if (m_logger) m_logger->LogMessage("No point in the source files; %s not written", outputPath.c_str());
            return true;
        }
        // Reached when sources were skipped, or when a recording's parts contain no scan at all.
        // An empty list passes silently and returns true.
        if (any && m_logger) m_logger->LogMessageLevel(kLevelError, "ERROR - no usable scan in the source files; %s not written", outputPath.c_str());
        return !any;
    }
    const bool result = FinishBuild(created, ok, temporary, outputPath, pointsPerScan, aggregation);
    if (result && m_logger && aggregation) m_logger->LogMessage("Multi-scan file aggregation complete!");
    return result;
}

bool E57FileManager::BuildSingleScanFile(const std::vector<std::string>& files, const std::string& outputPath) {
    if (!CheckOutputNotSource(files, outputPath)) return false;
    const std::string temporary = TemporaryPathOf(outputPath).string();
    m_writer.Reset();
    const NamedInMessages named(m_writer, outputPath);
    // Bounds pass: every usable source, read through.
    std::vector<SourceFile> sources;
    // Starting at zero keeps 0 inside the merged range: sources of 0.2 to 0.8 give 0 to 0.8. The
    // Cartesian bounds start inverted instead, so the first scan that has bounds replaces them
    // entirely.
    E57IntensityLimits intensity{0.0f, 0.0f};
    E57IndexBounds index{};
    E57CartesianBounds cartesian{FLT_MAX, -FLT_MAX, FLT_MAX, -FLT_MAX, FLT_MAX, -FLT_MAX};
    std::string lastGuid;
    bool ok = true, first = true;
    // The renumbering runs over the columns here too, so the merged bounds hold every column
    // the points pass will write, whatever order the source columns come in.
    m_nColumnOffset = 0;
    m_nLastLineId = -1;
    int64_t renumberedMaximum = 0;
    AngleExtents angles;
    for (const auto& path : files) {
        if (path.empty()) break;
        SourceFile source;
        // InspectSource may fail after some blocks have already moved the counters. Restoring them
        // keeps the columns computed here equal to those of the points pass, where the skipped
        // file does not appear.
        const int64_t offset = m_nColumnOffset, last = m_nLastLineId;
        if (!InspectSource(path, source, true)) {
            // A skipped file takes no part in the renumbering of the points pass either.
            m_nColumnOffset = offset;
            m_nLastLineId = last;
            ok = false;
            continue;
        }
        for (const SourceScan& s : source.scans) {
            // A scan without points adds no line and no bounds to the merged scan.
            if (s.points == 0) continue;
            angles.Add(s.angles);
            lastGuid = s.guid;
            renumberedMaximum = std::max(renumberedMaximum, s.renumberedColumnMaximum);
            index.rowMaximum = std::max(index.rowMaximum, s.index.rowMaximum);
            // Each further scan is placed behind the ones before: maxima 9 and 4 give 9 + 4 + 1 =
            // 14, the second scan taking columns 10 to 14.
            index.columnMaximum = first ? s.index.columnMaximum : index.columnMaximum + s.index.columnMaximum + 1;
            first = false;
            if (s.hasIntensity) {
                intensity.intensityMinimum = std::min(intensity.intensityMinimum, s.intensity.intensityMinimum);
                intensity.intensityMaximum = std::max(intensity.intensityMaximum, s.intensity.intensityMaximum);
            }
            if (s.hasCartesian) {
                cartesian.xMinimum = std::min(cartesian.xMinimum, s.cartesian.xMinimum);
                cartesian.xMaximum = std::max(cartesian.xMaximum, s.cartesian.xMaximum);
                cartesian.yMinimum = std::min(cartesian.yMinimum, s.cartesian.yMinimum);
                cartesian.yMaximum = std::max(cartesian.yMaximum, s.cartesian.yMaximum);
                cartesian.zMinimum = std::min(cartesian.zMinimum, s.cartesian.zMinimum);
                cartesian.zMaximum = std::max(cartesian.zMaximum, s.cartesian.zMaximum);
            }
        }
        // A source with only empty scans can be dropped, since without points it never moved the
        // renumbering counters.
        if (std::any_of(source.scans.begin(), source.scans.end(), [](const SourceScan& s) { return s.points > 0; }))
            sources.push_back(std::move(source));
    }
    // The larger of the two maxima is used because columns may fall back within a scan. For
    // columns 5, 3 the sum above gives 5, but renumbering writes 9. The limit of INT32_MAX matches
    // the one in RenumberColumns.
    index.columnMaximum = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(index.columnMaximum, renumberedMaximum), INT32_MAX));
    if (sources.empty()) {
        if (files.empty() || files.front().empty()) return true;
        if (ok) {
            if (m_logger) m_logger->LogMessage("No point in the source files; %s not written", outputPath.c_str());
            return true;
        }
        Log(m_logger, kLevelError, "ERROR - no usable scan in the source files; %s not written", outputPath.c_str());
        return false;
    }
    // Points pass.
    m_nColumnOffset = 0;
    m_nLastLineId = -1;
    uint64_t total = 0;
    bool created = false;
    for (const SourceFile& source : sources) {
        try {
            m_reader.Reset();
            if (!m_reader.OpenExistingFile(source.path)) {
                ok = false;
                continue;
            }
            for (int32_t k = 0; k < m_reader.ScanCount(); ++k) {
                // The output and its single scan header are made once, at the first source that
                // opens. The scan is named after that file without its extension, and its GUID
                // derives from the last inspected scan that had points.
                if (!created) {
                    m_config = E57FileConfig{};
                    m_reader.ReadFileConfig(m_config);
                    const std::string scanName = fs::path(source.path).stem().string();
                    E57RootFields root = RootFieldsFromConfig(sources);
                    SetAngleExtents(root, angles);
                    if (!m_writer.CreateNewFile(temporary, scanName, m_config.guid, Numbered(lastGuid, 0), false, root)) {
                        m_reader.Reset();
                        DropTemporary(temporary);
                        return false;
                    }
                    created = true;
                    E57ScanLimits merged;
                    merged.intensityLimits = std::make_unique<E57IntensityLimits>(intensity);
                    merged.indexBounds = std::make_unique<E57IndexBounds>(index);
                    merged.cartesianBounds = std::make_unique<E57CartesianBounds>(cartesian);
                    // The header is written before any point, which is possible only because the
                    // bounds pass has already seen all sources.
                    m_writer.WriteScanHeader(&merged, nullptr);
                    m_writer.CreatePointGrouping();
                }
                uint64_t copied = 0;
                if (!CopyPoints(k, true, copied) || copied != source.scans.at(static_cast<size_t>(k)).points) ok = false;
                total += copied;
            }
            m_reader.CloseFile();
        } catch (const e57::E57Exception& e) {
            Log(m_logger, kLevelError, "ERROR - building %s failed at %s: %s", outputPath.c_str(), source.path.c_str(),
                e.what());
            m_reader.Reset();
            DropTemporary(temporary);
            return false;
        }
    }
    // The merged file holds one scan, so one total is checked. Since partial output is allowed, a
    // skipped source makes the result false without withholding the file.
    return FinishBuild(created, ok, temporary, outputPath, {total}, true);
}

// False has two meanings: either the combined file was not written and the parts remain, or it was
// written and a part could not be deleted. The log message tells them apart.
bool E57FileManager::CombineScanFiles(const std::vector<std::string>& parts, const std::string& outputPath) {
    // Both scans or nothing: a file holding one of them would pass for the recording's output.
    if (!BuildMultiScan(parts, outputPath, MultiScanBuild::RecordingParts)) {
        Log(m_logger, kLevelError, "ERROR - %s was not written; the part files are kept", outputPath.c_str());
        return false;
    }
    bool removed = true;
    for (const auto& p : parts) {
        if (p.empty()) break;
        std::error_code ec;
        // remove also returns false for a file that does not exist, but then sets no error.
        // Testing the error code keeps a part that is already gone from counting as a failure.
        if (!fs::remove(p, ec) && ec) {
            removed = false;
            Log(m_logger, kLevelWarning, "Warning: could not delete %s", p.c_str());
        }
    }
    return removed;
}
