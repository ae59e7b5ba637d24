/*
 * Writes KLR files by two routes. WriteKlrFile drives one sink itself and writes to exactly the
 * path it is given; WriteKlrFiles leaves naming and splitting to WriteSplitPointFiles, and is the
 * one that uses the folders from SetFolders.
 */
#include "processing/PointFileWriter.h"

#include "processing/PointFileFormats.h"

namespace {

PointSelection Keep(KlrSelection selection)
{
    switch (selection) {
        case KlrSelection::All: return PointSelection::Valid;
        case KlrSelection::Unsaturated: return PointSelection::Unsaturated;
        case KlrSelection::Saturated: return PointSelection::Saturated;
    }
    // Reached only by a value outside the three enumerators, which a cast can produce; it selects
    // as All does.
    return PointSelection::Valid;
}

} // namespace

bool PointFileWriter::WriteKlrFile(const std::filesystem::path& path, const RawFileHeader& header,
                                   const PtArray& points, KlrSelection selection)
{
    const std::unique_ptr<PointFileSink> file = MakeKlrSink(kProcessingPointScale, header, logger_);
    // The order matters: Commit runs only once Open and WriteArray have both succeeded.
    return file->Open(path) && file->WriteArray(points.Points(), Keep(selection)) && file->Commit();
}

bool PointFileWriter::WriteKlrPair(const std::filesystem::path& unsaturatedPath,
                                   const std::filesystem::path& saturatedPath,
                                   const RawFileHeader& header, const PtArray& points)
{
    // A failed first file means the second is not tried; a failed second leaves the first in
    // place.
    return WriteKlrFile(unsaturatedPath, header, points, KlrSelection::Unsaturated) &&
           WriteKlrFile(saturatedPath, header, points, KlrSelection::Saturated);
}

bool PointFileWriter::WriteKlrFiles(const std::filesystem::path& name, const RawFileHeader& header,
                                    const PtArray& points, uint8_t selector)
{
    return WriteSplitPointFiles(name, sourceFolder_, targetFolder_, ".KLR", selector, points.Points(), header,
                                kProcessingPointScale, logger_);
}
