#include "data_tools/RawHeaderEdit.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "processing/WaveformProcessor.h"

namespace {

struct OptionName {
    const char* name;
    HeaderField field;
};

// The order the options are listed in the usage text and tried in.
constexpr OptionName kOptions[] = {
    {"-X_OFFSET_M", HeaderField::XOffset}, {"-Y_OFFSET_M", HeaderField::YOffset},
    {"-Z_OFFSET_M", HeaderField::ZOffset}, {"-T1", HeaderField::T1},
    {"-FF", HeaderField::FF},              {"-INDEX", HeaderField::Index},
    {"-PAN_DEG", HeaderField::PanDeg},     {"-TILT_DEG", HeaderField::TiltDeg},
    {"-CTD", HeaderField::Ctd},
};

// The lengths the command line's texts were always held to.
constexpr size_t kMaxOption = 127;
constexpr size_t kMaxValue = 127;
constexpr size_t kMaxCtdValue = 31;
constexpr size_t kMaxPath = 255;

// The wavelength of the sensor's laser, for the index computed from CTD values.
constexpr double kLaserWavelengthUm = 0.532;

std::string Upper(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The calibration values are float32 fields in the header; the others float64.
bool IsFloat32(HeaderField field)
{
    return field == HeaderField::XOffset || field == HeaderField::YOffset || field == HeaderField::ZOffset ||
           field == HeaderField::T1 || field == HeaderField::FF;
}

// The CTD values a water can have: the temperatures and salinities the operator's scan form
// takes, and the pressure down to the deepest sea. Inside them the seawater refractive-index
// formula (Millard and Seaver, 1990) gives 1.331 to 1.372; far outside them the polynomial gives
// indices no water has (at 1000 degrees C or 1e6 dbar it is negative).
struct CtdRange {
    const char* what;
    double low;
    double high;
    const char* unit;
};
constexpr CtdRange kCtdRanges[3] = {
    {"temperature", -30.0, 50.0, "degrees C"},
    {"salinity", 0.0, 100.0, "PSU"},
    {"pressure", 0.0, 11000.0, "dbar"},
};

std::string NumberText(double value)
{
    char text[32];
    const auto [ptr, ec] = std::to_chars(text, text + sizeof(text), value);
    return ec == std::errc() ? std::string(text, ptr) : std::string("?");
}

// A whole decimal number, read the same whatever the user's locale; one leading '+' is taken.
// Empty when `text` is one its field can hold, else why not. `slot` is the value's place among
// -CTD's three.
std::string ParseNumber(std::string_view text, HeaderField field, size_t slot, double& value)
{
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    // from_chars takes a '-' of its own: "+-1" would be read as -1.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-') && digits.size() != text.size())
        return "not a number (two signs)";
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
    if (digits.empty() || ptr != end || (ec != std::errc() && ec != std::errc::result_out_of_range))
        return "not a number";
    // from_chars leaves the value unset for a number too large or too small for a double.
    if (ec == std::errc::result_out_of_range)
        return "out of the range of a 64-bit float";
    if (!std::isfinite(value))
        return "not a finite number";
    // A float32 field cannot hold more: the cast would write an infinity into the header.
    constexpr double kFloatMax = std::numeric_limits<float>::max();
    if (IsFloat32(field) && std::fabs(value) > kFloatMax)
        return "beyond the range of the field's 32-bit float (at most 3.40282e+38 either way)";
    // Nor a value so close to 0 that it would be written as 0.
    if (IsFloat32(field) && value != 0.0 && static_cast<float>(value) == 0.0f)
        return "too close to 0 for the field's 32-bit float, which would hold 0 (the smallest it holds is "
               "1.4013e-45 either way)";
    // The index divides every range: no medium the laser crosses has one below a vacuum's.
    if (field == HeaderField::Index && value < 1.0)
        return "a refractive index is at least 1, that of a vacuum";
    if (field == HeaderField::Ctd) {
        const CtdRange& range = kCtdRanges[slot];
        if (value < range.low || value > range.high)
            return std::string("the ") + range.what + " must be from " + NumberText(range.low) + " to " +
                   NumberText(range.high) + " " + range.unit +
                   ", where the seawater refractive-index formula gives an index water can have";
    }
    return {};
}

std::string ShortNumber(double value)
{
    char text[32];
    // A value of a float64 field beyond a float's range is shown as it is written, not as "inf".
    const auto [ptr, ec] =
        std::fabs(value) > std::numeric_limits<float>::max()
            ? std::to_chars(text, text + sizeof(text), value, std::chars_format::general, 6)
            : std::to_chars(text, text + sizeof(text), static_cast<float>(value), std::chars_format::general, 6);
    return ec == std::errc() ? std::string(text, ptr) : std::string("?");
}

}  // namespace

const HeaderField* FindHeaderOption(std::string_view option)
{
    const std::string upper = Upper(option);
    for (const OptionName& o : kOptions)
        if (upper == o.name)
            return &o.field;
    return nullptr;
}

std::variant<HeaderEdit, HeaderEditUsage> ParseHeaderEditArguments(std::span<const std::string> args)
{
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h"))
        return HeaderEditUsage{{}, true};
    if (args.empty())
        return HeaderEditUsage{"No option given"};
    const HeaderField* field = FindHeaderOption(args[0]);
    // An unknown option is named before the words that are missing after it.
    if (!field && (args.size() >= 3 || args[0].starts_with('-')))
        return HeaderEditUsage{"Unknown option " + args[0].substr(0, kMaxOption)};
    if (!field)
        return HeaderEditUsage{"Too few arguments: an option, its value and a recording are needed"};
    if (args.size() < 3)
        return HeaderEditUsage{Upper(args[0].substr(0, kMaxOption)) + " needs a value and a recording"};
    const std::string& file = args.back();
    if (file.find(".raw") == std::string::npos)
        return HeaderEditUsage{file.substr(0, kMaxPath) + " is not a raw recording (no .raw in its name)"};

    HeaderEdit edit;
    edit.field = *field;
    edit.option = Upper(args[0]);
    edit.file = file;
    if (args[0].size() > kMaxOption || file.size() > kMaxPath)
        return HeaderEditUsage{"Invalid command arguements (an argument is too long)"};
    if (file.empty() || args[1].empty())
        return HeaderEditUsage{"Invalid command arguements"};

    const size_t count = edit.field == HeaderField::Ctd ? 3 : 1;
    // -CTD takes its three values from a five-word command line; any other option takes the
    // second word, and a third one before the file is ignored, as it always was. More words
    // would be values that are silently dropped: refused.
    if (count == 3 && args.size() != 5)
        return HeaderEditUsage{args.size() > 5 ? "Too many arguments: " + args[4] + " after -CTD's three values"
                                               : std::string("-CTD needs temperature, salinity and pressure")};
    if (count == 1 && args.size() > 4)
        return HeaderEditUsage{"Too many arguments: " + edit.option + " takes one value; " + args[2] +
                               " and what follows before the recording are extra"};
    for (size_t i = 0; i < count; ++i) {
        const std::string& text = args[1 + i];
        if (text.size() > (args.size() == 5 ? kMaxCtdValue : kMaxValue))
            return HeaderEditUsage{"Invalid command arguements (a value is too long)"};
        if (const std::string why = ParseNumber(text, edit.field, i, edit.values[i]); !why.empty())
            return HeaderEditUsage{"Invalid value \"" + text + "\" for " + edit.option + ": " + why};
    }
    return edit;
}

std::string ApplyHeaderEdit(const HeaderEdit& edit, RawFileHeader& header)
{
    if (header.MajorVersion != RawFileHeader::kMajorVersion)
        return "ERROR: Invalid file version: " + std::to_string(header.MajorVersion) + " (" +
               edit.file.string() + " left unchanged)";
    const double v = edit.values[0];
    switch (edit.field) {
    case HeaderField::XOffset: header.Calibration.X_OFFSET_M = static_cast<float>(v); break;
    case HeaderField::YOffset: header.Calibration.Y_OFFSET_M = static_cast<float>(v); break;
    case HeaderField::ZOffset: header.Calibration.Z_OFFSET_M = static_cast<float>(v); break;
    case HeaderField::T1: header.Calibration.T1 = static_cast<float>(v); break;
    case HeaderField::FF: header.Calibration.FF = static_cast<float>(v); break;
    case HeaderField::Index: header.Processing.RefractiveIndex = v; break;
    case HeaderField::PanDeg: header.PanTiltPosition.Pan = v; break;
    case HeaderField::TiltDeg: header.PanTiltPosition.Tilt = v; break;
    case HeaderField::Ctd: {
        const double index = WaveformProcessor::ComputeSeawaterIndex(kLaserWavelengthUm, edit.values[0],
                                                                    edit.values[1], edit.values[2]);
        // Values far outside the sea's give no usable index; it would be written as inf or nan.
        if (!std::isfinite(index))
            return "ERROR: Invalid CTD values: they give no finite refractive index (" + edit.file.string() +
                   " left unchanged)";
        header.Processing.CtdTemperature = edit.values[0];
        header.Processing.CtdSalinity = edit.values[1];
        header.Processing.CtdPressure = edit.values[2];
        header.Processing.RefractiveIndex = index;
        break;
    }
    }
    return {};
}

namespace {

// The whole of `bytes` at `offset`, through short writes and interruptions.
bool WriteAt(int fd, const void* bytes, std::size_t size, off_t offset)
{
    const char* p = static_cast<const char*>(bytes);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, p, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n, size -= static_cast<std::size_t>(n), offset += n;
    }
    return true;
}

// Up to `size` bytes at `offset`; the count read, -1 on a read error.
ssize_t ReadAt(int fd, void* bytes, std::size_t size, off_t offset)
{
    char* p = static_cast<char*>(bytes);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, p + got, size - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return fd_; }
    // Closes now; false when the close reported an error (a write may not have reached the disk).
    bool Close()
    {
        const int fd = std::exchange(fd_, -1);
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

}  // namespace

std::string EditRawHeader(const HeaderEdit& edit)
{
    const std::string name = edit.file.string();
    // The recording the user named is edited where it lies: a symbolic link leads to its file,
    // every hard link keeps seeing the same file, and no new file is made in its folder (so a
    // writable recording in a read-only folder can be edited too).
    FileDescriptor fd(::open(edit.file.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.Get() < 0)
        return "ERROR: Unable to open file " + name + " (" + std::strerror(errno) + ")";
    struct stat info{};
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode))
        return "ERROR: " + name + " is not a regular file; left unchanged";
    RawFileHeader original;
    const ssize_t got = ReadAt(fd.Get(), &original, sizeof(original), 0);
    if (got < 0)
        return "ERROR: Unable to read " + name + " (" + std::strerror(errno) + "); left unchanged";
    if (got != static_cast<ssize_t>(sizeof(original)))
        return "ERROR: " + name + " is shorter than a raw header (" + std::to_string(got) + " of " +
               std::to_string(sizeof(original)) + " bytes); left unchanged";
    RawFileHeader header = original;
    if (std::string refused = ApplyHeaderEdit(edit, header); !refused.empty())
        return refused;

    // Every check has passed: only now are the header's bytes written, and flushed to the disk.
    // A write that fails puts the original bytes back.
    auto restore = [&](const std::string& what) {
        const int error = errno;
        const bool restored = WriteAt(fd.Get(), &original, sizeof(original), 0) && ::fsync(fd.Get()) == 0;
        return "ERROR: Unable to " + what + " " + name + " (" + std::strerror(error) + ")" +
               (restored ? "; left unchanged" : "; its header could not be restored");
    };
    if (!WriteAt(fd.Get(), &header, sizeof(header), 0))
        return restore("write");
    if (::fsync(fd.Get()) != 0)
        return restore("flush");
    // What the file holds now is what was asked for, or the edit is not reported as made.
    RawFileHeader check;
    if (ReadAt(fd.Get(), &check, sizeof(check), 0) != static_cast<ssize_t>(sizeof(check)) ||
        std::memcmp(&check, &header, sizeof(header)) != 0)
        return restore("verify");
    if (!fd.Close())
        return "ERROR: Unable to close " + name + " (" + std::strerror(errno) + "); its header may not be written";
    return {};
}

std::string UpdatedLine(const HeaderEdit& edit)
{
    std::string line = "     Updated " + edit.option + " to: " + ShortNumber(edit.values[0]);
    if (edit.field == HeaderField::Ctd)
        line += " " + ShortNumber(edit.values[1]) + " " + ShortNumber(edit.values[2]);
    return line;
}

std::string HedwickBanner() { return "\nKorvalunith Change Header Value, Version 3.3\n\n"; }

std::string HedwickUsage()
{
    return "\n"
           "Change Header Version 3.3\n"
           "USAGE (from local folder): \n"
           "      Hedwick [CFG_NAME new_value]  filename\n"
           "      ie: Hedwick -X_OFFSET_M 0.2451 filename\n"
           "\n"
           "      ie: Hedwick -CTD temperature_C Salinity_PSU  pressure_DBAR filename\n"
           "      also supported : -index, -index, -pan_deg, -tilt_deg -CTD\n"
           "\n"
           "      WARNING: REPLACES EXISTING FILE!\n"
           "\n";
}
