#include "processing/PointFileWriter.h"

#include <vector>

#include "processing/AtomicFileWriter.h"
#include "processing/KlrFormat.h"
#include "processing/OutputPaths.h"
#include "utils/MessageSink.h"

namespace {

bool Selected(const ProcessedPoint& p, KlrSelection selection)
{
    if (!p.valid)
        return false;
    switch (selection) {
        case KlrSelection::All: return true;
        case KlrSelection::Unsaturated: return p.saturated == 0;
        case KlrSelection::Saturated: return p.saturated != 0;
    }
    return false;
}

} // namespace

bool PointFileWriter::WriteKlrFile(const std::filesystem::path& path, const RawFileHeader& header,
                                   const PtArray& points, KlrSelection selection)
{
    const std::span<const ProcessedPoint> records = points.Points();
    uint32_t total = 0;
    for (const ProcessedPoint& p : records)
        total += Selected(p, selection) ? 1u : 0u;

    AtomicFileWriter out;
    if (!out.Open(path)) {
        Log(logger_, kLevelError, "ERROR opening KLR file: %s (%s)", path.c_str(), out.Error().c_str());
        return false;
    }
    const KlrFileHeader klrHeader = MakeKlrFileHeader(header, total);
    out.Write(&klrHeader, sizeof(klrHeader));

    // A line is a run of consecutive records with one line number; its angle is the run's
    // first record's, whether that record is written or not.
    std::size_t start = 0;
    while (start < records.size()) {
        std::size_t end = start + 1;
        while (end < records.size() && records[end].lineNum == records[start].lineNum)
            ++end;
        uint32_t count = 0;
        for (std::size_t i = start; i < end; ++i)
            count += Selected(records[i], selection) ? 1u : 0u;
        if (count != 0) {
            KlrLineHeader line;
            line.Points = count;
            line.LineNumber = records[start].lineNum;
            line.LineAngle = records[start].mirrorEl;
            out.Write(&line, sizeof(line));
            for (std::size_t i = start; i < end; ++i) {
                if (Selected(records[i], selection)) {
                    const KlrPoint packed = PackKlrPoint(records[i]);
                    out.Write(&packed, sizeof(packed));
                }
            }
        }
        start = end;
    }

    // Written under a temporary name and renamed only when complete.
    if (!out.Commit()) {
        Log(logger_, kLevelError, "ERROR writing KLR file: %s (%s)", path.c_str(), out.Error().c_str());
        return false;
    }
    return true;
}

bool PointFileWriter::WriteKlrPair(const std::filesystem::path& unsaturatedPath,
                                   const std::filesystem::path& saturatedPath,
                                   const RawFileHeader& header, const PtArray& points)
{
    return WriteKlrFile(unsaturatedPath, header, points, KlrSelection::Unsaturated) &&
           WriteKlrFile(saturatedPath, header, points, KlrSelection::Saturated);
}

bool PointFileWriter::WriteKlrFiles(const std::filesystem::path& name, const RawFileHeader& header,
                                    const PtArray& points, uint8_t selector)
{
    // All three paths first: a folder that cannot be made leaves no file at all.
    std::filesystem::path unsaturated, saturated, plain;
    if (!MakeOutputPath(name, sourceFolder_, targetFolder_, "_u.KLR", unsaturated, logger_) ||
        !MakeOutputPath(name, sourceFolder_, targetFolder_, "_s.KLR", saturated, logger_) ||
        !MakeOutputPath(name, sourceFolder_, targetFolder_, ".KLR", plain, logger_))
        return false;
    switch (selector) {
        case 0: return WriteKlrFile(plain, header, points, KlrSelection::All);
        case 2: return WriteKlrFile(unsaturated, header, points, KlrSelection::Unsaturated);
        default: return WriteKlrPair(unsaturated, saturated, header, points);
    }
}
