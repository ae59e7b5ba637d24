#include "data_tools/RawHeaderEdit.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>

#include <unistd.h>

#include "processing/AtomicFileWriter.h"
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

// A whole decimal number, read the same whatever the user's locale; a leading '+' is taken.
bool ParseNumber(std::string_view text, double& value)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end && !text.empty() && std::isfinite(value);
}

std::string ShortNumber(double value)
{
    char text[32];
    const auto [ptr, ec] = std::to_chars(text, text + sizeof(text), static_cast<float>(value),
                                         std::chars_format::general, 6);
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
    if (args.size() < 3)
        return HeaderEditUsage{};
    const std::string& file = args.back();
    if (file.find(".raw") == std::string::npos)
        return HeaderEditUsage{};
    const HeaderField* field = FindHeaderOption(args[0]);
    if (!field)
        return HeaderEditUsage{"ERROR: Unknown option " + args[0].substr(0, kMaxOption)};

    HeaderEdit edit;
    edit.field = *field;
    edit.option = Upper(args[0]);
    edit.file = file;
    if (args[0].size() > kMaxOption || file.size() > kMaxPath)
        return HeaderEditUsage{"ERROR: Invalid command arguements (an argument is too long)"};
    if (file.empty() || args[1].empty())
        return HeaderEditUsage{"ERROR: Invalid command arguements"};

    const size_t count = edit.field == HeaderField::Ctd ? 3 : 1;
    // -CTD takes its three values from a five-word command line; any other option takes the
    // second word, and a third one before the file is ignored.
    if (count == 3 && args.size() != 5)
        return HeaderEditUsage{"ERROR: -CTD needs temperature, salinity and pressure"};
    for (size_t i = 0; i < count; ++i) {
        const std::string& text = args[1 + i];
        if (text.size() > (args.size() == 5 ? kMaxCtdValue : kMaxValue))
            return HeaderEditUsage{"ERROR: Invalid command arguements (a value is too long)"};
        if (!ParseNumber(text, edit.values[i]))
            return HeaderEditUsage{"ERROR: Invalid value \"" + text + "\": not a number"};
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
    case HeaderField::Ctd:
        header.Processing.CtdTemperature = edit.values[0];
        header.Processing.CtdSalinity = edit.values[1];
        header.Processing.CtdPressure = edit.values[2];
        header.Processing.RefractiveIndex = WaveformProcessor::ComputeSeawaterIndex(
            kLaserWavelengthUm, edit.values[0], edit.values[1], edit.values[2]);
        break;
    }
    return {};
}

std::string EditRawHeader(const HeaderEdit& edit)
{
    // The recording is replaced, not written into: it must be one the user may change.
    std::ifstream in(edit.file, std::ios::binary);
    if (!in || ::access(edit.file.c_str(), W_OK) != 0)
        return "ERROR: Unable to open file " + edit.file.string();
    std::error_code ec;
    const std::filesystem::perms mode = std::filesystem::status(edit.file, ec).permissions();
    RawFileHeader header;
    in.read(reinterpret_cast<char*>(&header), sizeof(header));
    if (in.gcount() != static_cast<std::streamsize>(sizeof(header)))
        return "ERROR: " + edit.file.string() + " is shorter than a raw header (" +
               std::to_string(in.gcount()) + " of " + std::to_string(sizeof(header)) + " bytes); left unchanged";
    if (std::string refused = ApplyHeaderEdit(edit, header); !refused.empty())
        return refused;

    // The edited header, then the rest of the recording as it is, into a copy that replaces the
    // recording only once it is whole on the disk.
    AtomicFileWriter out;
    bool ok = out.Open(edit.file) && out.Write(&header, sizeof(header));
    std::vector<char> chunk(1u << 20);
    while (ok && in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (in.gcount() > 0)
            ok = out.Write(chunk.data(), static_cast<size_t>(in.gcount()));
    }
    if (ok && in.bad()) {
        out.Abandon();
        return "ERROR: Unable to read " + edit.file.string() + "; left unchanged";
    }
    in.close();
    if (ok && !ec)
        std::filesystem::permissions(out.TemporaryPath(), mode, ec);
    if (!ok || !out.Commit())
        return "ERROR: Unable to write " + edit.file.string() + " (" + out.Error() + "); left unchanged";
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
