/*
 * Appends scan and pitch/roll rows to CSV files that are opened and closed again for each row, so
 * no handle stays open between calls. A scan row comes either from a ready record or, through
 * LogArchivedFile, from the header of a recording; both paths end in WriteScanLine, which picks
 * the file and adds the header when the file is new. Text that came from elsewhere is bounded and
 * cleaned before it becomes a field or a file name. Pitch/roll rows are spaced by a clock that
 * LogPitchRoll checks itself, so it may be called more often than rows are wanted.
 */
#include "sensor_gui/ScanLog.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <cstring>

#include "platform/PathMap.h"
#include "sensor_gui/RawScanFile.h"
#include "utils/MessageSink.h"
#include "utils/NumberText.h"

namespace {

// snprintf returns the length the full text would have had, so it is capped at 1023 to keep the
// string inside the buffer. A formatting error gives an empty string.
std::string Format(const char* format, auto... values)
{
    char text[1024];
    const int n = std::snprintf(text, sizeof text, format, values...);
    return n < 0 ? std::string() : std::string(text, std::min<size_t>(size_t(n), sizeof text - 1));
}

// "v1, v2, ..., vn," with `decimals` decimals each, '.' whatever the locale.
std::string Fields(int decimals, std::initializer_list<double> values)
{
    std::string text;
    for (double v : values)
        text += (text.empty() ? "" : ", ") + numtext::Fixed(v, decimals);
    return text + ",";
}

// Stops at the field size, as a full field carries no terminator.
template <size_t N>
std::string Bounded(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

// A text field of a CSV row: a comma or a line break from the peer would shift every column.
std::string CsvText(std::string text)
{
    // The cast to unsigned char keeps bytes from 0x80 up out of the control-character test; as
    // negative chars they would be blanked too.
    for (char& c : text)
        if (c == ',' || c == '\n' || c == '\r' || static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    return text;
}

// A job name as a file name: separators, drive colons and control characters become '_', and
// a name of dots alone (".", "..") cannot step out of the log folder.
std::string SafeFileName(std::string name)
{
    for (char& c : name)
        if (c == '\\' || c == '/' || c == ':' || static_cast<unsigned char>(c) < 0x20)
            c = '_';
    if (!name.empty() && name.find_first_not_of('.') == std::string::npos)
        name.assign(name.size(), '_');
    return name;
}

// The error_code overload does not throw; a path that cannot be examined counts as not existing.
bool FileExists(const std::filesystem::path& path)
{
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

}  // namespace

ScanLog::ScanLog(MessageSink* logger) : logger_(logger), pitchRollClock_(platform::Now())
{
}

const char* ScanLog::Header()
{
    return "Date Time, Job Name, Scan Pos, File Tag, Scan Type, "
           "Save Location, AZ start, AZ end, AZ Pts, EL start, EL end, EL Pts, "
           "Gain, Temperature (C), Pressure (dbar), Salinity (psu), "
           "Pan (deg), Tilt (deg), Pitch (deg), Roll (deg), File Name";
}

// Success is judged by whether both folders are there at the end, since create_directories also
// returns false for a folder that already existed.
bool ScanLog::CreateLogFolders()
{
    std::error_code ec;
    for (const char* folder : {"C:\\KVD\\LOG", "C:\\KVD\\PITCHROLL_LOG"})
        std::filesystem::create_directories(platform::MapPath(folder), ec);
    return std::filesystem::is_directory(platform::MapPath("C:\\KVD\\LOG"), ec) &&
           std::filesystem::is_directory(platform::MapPath("C:\\KVD\\PITCHROLL_LOG"), ec);
}

std::filesystem::path ScanLog::ScanLogPathFor(const char (&jobName)[24])
{
    // A job name left empty falls back to "JobName", as the file would otherwise be called just
    // ".csv".
    std::string job = SafeFileName(Bounded(jobName));
    if (job.empty())
        job = "JobName";
    return platform::MapPath("C:\\KVD\\LOG") / (job + ".csv");
}

// The fields must follow the column order of Header(). The line break stands at the front because
// the header ends without one, so a file never ends in a line break.
std::string ScanLog::FormatScanLine(const ScanLogRecord& r)
{
    const TimeTag& t = r.Time;
    std::string line = Format("\n%02d-%02d-%04d %02d:%02d:%02d,", t.GetMonth(), t.GetDay(), t.GetYear(), t.GetHour(),
                              t.GetMinute(), t.GetSecond());
    line += Format("%s, %s, %s,", CsvText(Bounded(r.Env.JobName)).c_str(), CsvText(Bounded(r.Env.SubFolder)).c_str(),
                   CsvText(Bounded(r.Env.FileTag)).c_str());
    switch (r.Scanner.ScanMode) {
    case 0: line += "Stable Raster,"; break;
    case 2: line += "Moving Line Scan,"; break;
    case 3: line += "Moving Raster,"; break;
    case 4: line += "Moving Bowtie,"; break;
    default: line += ","; break;  // an empty field keeps the columns in step with the header
    }
    line += r.Env.TransferFlag ? "laptop," : "sensor,";
    line += Fields(3, {double(r.Scanner.AzStart), double(r.Scanner.AzStop)}) + Format(" %d,", r.Scanner.PointsPerLine);
    line += Fields(3, {double(r.Scanner.ElStart), double(r.Scanner.ElStop)}) + Format(" %d,", r.Scanner.Lines);
    const int g = r.Digitizer.GainCode;
    // Codes below 5 are written as they are, 5 to 8 as hundreds and higher ones as thousands: 3
    // gives "3 eye safe,", 6 gives "200," and 10 gives "2000,".
    line += g < 5 ? Format("%d eye safe,", g) : g <= 8 ? Format("%d,", (g - 4) * 100) : Format("%d,", (g - 8) * 1000);
    line += Fields(2, {r.Processing.CtdTemperature, r.Processing.CtdPressure, r.Processing.CtdSalinity});
    line += Fields(3, {r.PanTiltPosition.Pan, r.PanTiltPosition.Tilt, r.PitchRoll.Pitch, r.PitchRoll.Roll});
    line += CsvText(Bounded(r.Path)) + ",";
    return line;
}

bool ScanLog::WriteScanLine(const ScanLogRecord& record)
{
    // Held for the whole write, so rows do not mix and the header test, alternateCounter_ and
    // lastFile_ stay consistent. The mutex is not recursive: a caller must not already hold it.
    std::lock_guard<std::mutex> hold(lock_);
    const std::filesystem::path first = ScanLogPathFor(record.Env.JobName);
    std::filesystem::path path = first;
    bool needHeader = !FileExists(path);
    std::FILE* file = std::fopen(path.c_str(), "a");
    // If the job's own file cannot be opened, names such as "JobA_0.csv" are tried. The counter
    // moves on only when a name fails and is kept between calls, so later rows go to the same
    // alternate. Once it reaches 101, no more alternates are tried.
    while (!file) {
        if (alternateCounter_ >= kMaxAlternateNames) {
            Log(logger_, kLevelError, "ERROR, Unable to open log file: %s", first.c_str());
            return false;
        }
        path = first.parent_path() / (first.stem().string() + "_" + std::to_string(alternateCounter_) + ".csv");
        needHeader = !FileExists(path);  // a header once per file, not once per line
        file = std::fopen(path.c_str(), "a");
        if (!file)
            ++alternateCounter_;
    }
    lastFile_ = path;
    bool ok = true;
    if (needHeader)
        ok = std::fputs(Header(), file) >= 0;
    // The call stands before "&& ok" so that it runs even after an earlier failure; the same holds
    // for fclose, which must release the file and may be the first to report a failed buffered
    // write.
    ok = std::fputs(FormatScanLine(record).c_str(), file) >= 0 && ok;
    ok = std::fclose(file) == 0 && ok;
    if (!ok && logger_)
        logger_->LogMessageLevel(kLevelError, "ERROR writing scan log: %s", path.c_str());
    return ok;
}

bool ScanLog::LogArchivedFile(const std::filesystem::path& path)
{
    RawScanFile scan(logger_);
    if (!scan.ReadHeader(path)) {
        Log(logger_, kLevelError, "ERROR writing log for scan: %s", path.c_str());
        return false;
    }
    scan.Close();
    ScanLogRecord record;
    record.Time = scan.StartTime();
    record.Env = scan.Env();
    record.Scanner = scan.Scanner();
    record.Digitizer = scan.Digitizer();
    record.Processing = scan.Processing();  // refractive index 1.0 for a recording made in air
    record.PanTiltPosition = scan.PanTilt();
    record.PitchRoll = scan.PitchRoll();
    const std::string text = path.string();
    // A path too long for the field is cut, leaving its last byte unwritten.
    std::memcpy(record.Path, text.data(), std::min(text.size(), sizeof record.Path - 1));
    return WriteScanLine(record);
}

void ScanLog::SetPitchRollRate(int seconds)
{
    // Values outside 1 to 60 are pulled to the nearest end: 0 becomes 1 and 300 becomes 60.
    pitchRollSeconds_ = std::clamp(seconds, 1, 60);
}

void ScanLog::LogPitchRoll(const StatusBlock& status, bool panTiltStill)
{
    // The clock starts in the constructor, so the first row comes only after one full period.
    const double elapsed = std::chrono::duration<double>(platform::Now() - pitchRollClock_).count();
    if (elapsed <= pitchRollSeconds_)
        return;
    // Reset before the file is opened, so a failed open is tried again after a period and not at
    // every call.
    pitchRollClock_ = platform::Now();
    const platform::LocalTime now = platform::LocalNow();
    // The name holds the local date, so the first row after midnight starts a new file with its
    // own header.
    const std::filesystem::path path =
        platform::MapPath(Format("C:\\KVD\\PITCHROLL_LOG\\status_%02d%02d%04d.csv", now.month, now.day, now.year));
    const bool isNew = !FileExists(path);
    std::FILE* file = std::fopen(path.c_str(), "a");
    if (!file)
        return;
    if (isNew)
        std::fputs("MM-DD-YY HH:MM:SS, Pan(deg), Tilt(deg), Pitch(deg, Roll(deg)\n", file);
    std::fputs(Format("'%02d-%02d-%04d %02d:%02d:%02d,", now.month, now.day, now.year, now.hour, now.minute, now.second)
                   .c_str(),
               file);
    std::fputs(Fields(3, {double(status.Pan), double(status.Tilt)}).c_str(), file);
    // While the unit moves, "PT moving" takes the place of both attitude values. Either branch
    // ends the row with its line break.
    if (panTiltStill)
        std::fputs((numtext::Fixed(status.Pitch, 3) + ", " + numtext::Fixed(status.Roll, 3) + "\n").c_str(), file);
    else
        std::fputs("PT moving\n", file);
    std::fclose(file);
}
