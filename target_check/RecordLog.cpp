/*
 * Lays out one survey check as text and keeps the log file that collects such blocks. FormatRecord
 * builds a block from its arguments alone, with TargetRow doing the upper and lower target rows.
 * RecordLog owns the stream: Start opens a file, WriteRecord appends to it and counts, and Finish
 * closes it. Time stamps come from the caller, so nothing here reads the clock.
 */
#include "target_check/RecordLog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace fenwel {

namespace {

// 3.6 becomes two blanks and "3.6000". A longer number is not cut and pushes the rest of its line
// to the right.
std::string W(double value) { return FixedWidth(value, 4, 8); }

const std::string kBlanks12(12, ' ');

// The six lines of one row of two targets; `dist` is the pair between them.
void TargetRow(std::string& out, Target left, Target right, int dist, const RecordContent& c)
{
    const char* leftName = left == T108 ? "T108 " : "T102 ";
    const char* rightName = right == T106 ? "  T106 " : "  T100 ";
    const TargetReadings& r = c.readings;
    const auto& p = c.result.points;
    // The 12 + 5 blanks equal the middle part of the DIST and TDEL lines (8 for the label, 8 for
    // the number, 1 blank), so the right-hand column lines up.
    auto plain = [&](const char* label, double a, double b) {
        out += std::string(label) + leftName + W(a) + kBlanks12 + "     " + rightName + W(b) + "\n";
    };
    plain("AZ   ", r.Azimuth(left), r.Azimuth(right));
    plain("EL   ", r.Elevation(left), r.Elevation(right));
    // The range is printed as read, without the offset; the points below it were calculated with
    // the offset added.
    out += std::string("RG   ") + leftName + W(r.Range(left)) + "   DIST " + W(c.result.distances[dist]) + " " +
           rightName + W(r.Range(right)) + "\n";
    out += std::string("X    ") + leftName + W(p[left].x) + "   TDEL " + W(c.result.differences[dist]) + " " +
           rightName + W(p[right].x) + "\n";
    plain("Y    ", p[left].y, p[right].y);
    plain("Z    ", p[left].z, p[right].z);
}

}  // namespace

std::string LogTimeStamp(const platform::LocalTime& t)
{
    char text[32];
    // Zero padding fixes the width of each part: 8 digits, an underscore and 6 digits make the 15
    // characters the short form cuts out.
    std::snprintf(text, sizeof(text), "%04d%02d%02d_%02d%02d%02d_%03d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second, t.millisecond);
    return text;
}

std::string FormatRecord(const RecordContent& c, const std::string& stamp)
{
    std::string out = "\n" + std::string(50, '-') + "\n";
    out += "RECORD_ENTRY " + stamp + "\n";
    out += "SENSOR_ID    " + (c.sensorId.empty() ? std::string("<not set>") : c.sensorId) + "\n";
    out += "RANGE_OFFSET " + FixedWidth(c.readings.RangeOffset(), 4, 6) + "\n";
    out += "\n";
    if (c.notes.empty()) {
        out += "MISC_NOTES   <none>\n";
    } else {
        out += "MISC_NOTES   ";
        // Continuation lines are indented by 13 blanks, the width of the "MISC_NOTES   " label, so
        // they start under the first one.
        for (char ch : c.notes) {
            if (ch == '\r')
                continue;
            out += ch;
            if (ch == '\n')
                out += std::string(13, ' ');
        }
        out += "\n\n";
    }
    TargetRow(out, T108, T106, 0, c);  // the top pair, 106 to 108
    out += "\n\n";
    out += "             DIST " + W(c.result.distances[5]) + "      DIST " + W(c.result.distances[4]) + "\n";
    out += "             TDEL " + W(c.result.differences[5]) + "      TDEL " + W(c.result.differences[4]) + "\n";
    out += "\n\n";
    out += "     DIST " + W(c.result.distances[1]) + kBlanks12 + "       DIST " + W(c.result.distances[3]) + "\n";
    out += "     TDEL " + W(c.result.differences[1]) + kBlanks12 + "       TDEL " + W(c.result.differences[3]) + "\n";
    out += "\n\n";
    TargetRow(out, T102, T100, 2, c);  // the bottom pair, 102 to 100
    return out;
}

// Closing the stream here writes no closing line, since that needs a stamp; the owner calls Finish
// beforehand to get one.
RecordLog::~RecordLog() = default;

bool RecordLog::Start(const std::filesystem::path& path, const std::string& stamp)
{
    // Opening a stream that is already open fails, so the previous log has to be closed first.
    Finish(stamp);
    path_ = path;
    count_ = 0;
    error_.clear();
    out_.open(path, std::ios::out | std::ios::trunc);
    if (!out_.is_open()) {
        error_ = "ERROR: cannot create log file " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    out_ << "\nKorvalunith -- Fenwel Survey Check -- FENWEL version 1.4" << std::endl;
    out_ << "\nlog file creation time = " << stamp << std::endl;
    return true;
}

bool RecordLog::WriteRecord(const RecordContent& content, const std::string& stamp)
{
    if (!out_.is_open())
        return false;
    out_ << FormatRecord(content, stamp) << std::flush;
    // A failed stream stays failed, so later records are refused too until Start opens a file
    // again. Only written records are counted.
    if (!out_) {
        error_ = "ERROR: cannot write to log file " + path_.string();
        return false;
    }
    ++count_;
    return true;
}

void RecordLog::Finish(const std::string& stamp)
{
    if (!out_.is_open())
        return;
    out_ << "\nlog file terminated at = " << stamp << "\n" << std::endl;
    out_.close();
}

std::string RecordLog::StatusText() const
{
    char count[16];
    std::snprintf(count, sizeof(count), "%3d", count_);
    return std::string(count) + "    " + path_.string();
}

}  // namespace fenwel
