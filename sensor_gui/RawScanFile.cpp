/*
 * Copies a raw recording's header out of the reader and turns a failure into one logged text that
 * Error() keeps.
 */
#include "sensor_gui/RawScanFile.h"

#include "utils/MessageSink.h"

bool RawScanFile::Fail(std::string text)
{
    error_ = std::move(text);
    Log(logger_, kLevelError, "%s", error_.c_str());
    return false;
}

bool RawScanFile::ReadHeader(const std::filesystem::path& path)
{
    error_.clear();
    // Emptied before opening, so a failed read does not leave the previous recording's header
    // behind.
    header_ = RawFileHeader{};
    if (!reader_.Open(path)) {
        // The reader refuses any major version but 3 (the only one the controller writes).
        if (reader_.Error().starts_with("unsupported raw format version"))
            return Fail("ERROR: Loading file - convert to version 3.0 before use");
        return Fail("ERROR opening file: " + path.string());
    }
    header_ = reader_.Header();
    RawFileReader::NoCtdMeansAir(header_.Processing);
    return true;
}
