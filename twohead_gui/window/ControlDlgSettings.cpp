// The control panel's settings: the values it shows, what the dialogs and the window set, and the settings file.
#include "twohead_gui/window/ControlDlg.h"

#include "twohead_gui/GuiMessageLevels.h"
#include "twohead_gui/window/ControlDlgHelpers.h"
#include "utils/MessageSink.h"
#include "utils/NumberText.h"

#include <QLabel>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

namespace ysolde {

using namespace controldlg;

namespace {

// A setting's figure as the settings file holds it: never in the user's locale.
QString Figure(double value, int decimals)
{
    return QString::fromStdString(numtext::Fixed(value, decimals));
}

// With one decimal, 1 and 25.5 give "1.0 ... 25.5".
QString Span(double from, double to, int decimals)
{
    return Figure(from, decimals) + " ... " + Figure(to, decimals);
}

}  // namespace

// --- settings ---------------------------------------------------------------------------------

void ControlDlg::ShowSensorValues()
{
    const SensorParameters& p = settings_.sensor;
    // Padded to four characters, so 5 shows as " 5.0" and lines up with "30.0".
    scanWidth_->setText(Figure(p.scanWidthDeg, 1).rightJustified(4));
    rangeWindow_->setText(Span(p.minRange, p.maxRange, 1));
    laserPowers_->setText(QString::asprintf("%d %d", p.laserPowerA, p.laserPowerB));
    losPerLine_->setText(QString::asprintf("%d", p.linesOfSight));
    pointsPerLos_->setText(QString::asprintf("%1d", p.pointsPerLos));
}

void ControlDlg::ShowGraphValues()
{
    const GraphParameters& g = settings_.graph;
    graphRange_->setText(Span(g.rangeMin, g.rangeMax, 2));
    // Intensities are stored on a scale up to kIntensityFullScale and shown as whole percentages:
    // half of full scale reads 50.
    graphIntensity_->setText(
        Span(g.intensityMin * 100.0 / kIntensityFullScale, g.intensityMax * 100.0 / kIntensityFullScale, 0) + " %");
    lidar1Width_->setText(Span(g.lidar1WidthMin, g.lidar1WidthMax, 2));
    lidar2Width_->setText(Span(g.lidar2WidthMin, g.lidar2WidthMax, 2));
}

void ControlDlg::ShowArchiveValues()
{
    ShowPath(dataFolder_, settings_.dataFolder, kPathWidth);
    ShowPath(jobFolder_, settings_.jobFolder, kPathWidth);
    fileTag_->setText(QString::fromStdString(settings_.fileTag));
    fileLength_->setText(QString("%1 s").arg(settings_.fileLengthSeconds));
    ShowPath(replayFile_, settings_.replayFile, 2 * kPathWidth);
}

// Replaces the whole set and redraws it, but does not ask the host to apply anything; the setters
// for graphs, archive and heads do that. The controls shown still follow mode_, not the operation
// mode inside the new settings.
void ControlDlg::SetSettings(const ControlSettings& settings)
{
    settings_ = settings;
    ShowSensorValues();
    ShowGraphValues();
    ShowArchiveValues();
    RefreshModeControls();
}

// Nothing is sent to the heads here. StartStop builds its payloads from settings_.sensor, so the
// new values go out with the next start.
void ControlDlg::SetSensorParameters(const SensorParameters& parameters)
{
    settings_.sensor = parameters;
    ShowSensorValues();
}

void ControlDlg::SetGraphParameters(const GraphParameters& g)
{
    const GraphParameters old = settings_.graph;
    // Range and width changes are logged only for graph types 0 and 2, intensity changes for every
    // type. This affects the messages alone: the new values are stored and applied in any case.
    const bool rangeOrProfile = settings_.graphType == 0 || settings_.graphType == 2;
    const char* kind = settings_.graphType == 2 ? "Profile" : "Range";
    if (rangeOrProfile && (g.rangeMin != old.rangeMin || g.rangeMax != old.rangeMax))
        ::Log(log_, guilevel::kGui, "%s graph range changed --> %1.2fm..%1.2fm", kind, g.rangeMin, g.rangeMax);
    if (g.intensityMin != old.intensityMin || g.intensityMax != old.intensityMax)
        ::Log(log_, guilevel::kGui, "Intensity graph range changed --> %d%c..%d%c", IntensityPercent(g.intensityMin), '%',
              IntensityPercent(g.intensityMax), '%');
    if (rangeOrProfile && (g.lidar1WidthMin != old.lidar1WidthMin || g.lidar1WidthMax != old.lidar1WidthMax))
        ::Log(log_, guilevel::kGui, "Lidar 1 %s graph width changed --> %1.2fm..%1.2fm", kind, g.lidar1WidthMin, g.lidar1WidthMax);
    if (rangeOrProfile && (g.lidar2WidthMin != old.lidar2WidthMin || g.lidar2WidthMax != old.lidar2WidthMax))
        ::Log(log_, guilevel::kGui, "Lidar 2 %s graph width changed --> %1.2fm..%1.2fm", kind, g.lidar2WidthMin, g.lidar2WidthMax);
    // The host call below carries no values, so settings_ must hold the new ones before it is
    // made.
    settings_.graph = g;
    ShowGraphValues();
    host_.ApplyGraphParameters();
}

void ControlDlg::SelectGraphs(int graphType, int colourScale, int alignment)
{
    // Values out of range are brought in rather than refused: type 7 becomes 2 and -1 becomes 0.
    // For the other two, anything but 0 counts as 1.
    settings_.graphType = std::clamp(graphType, 0, 2);
    settings_.colourScale = colourScale ? 1 : 0;
    settings_.alignment = alignment ? 1 : 0;
    // "Range graphs selected." and the alignment messages are debug messages (always off).
    ::Log(log_, guilevel::kGui, settings_.colourScale ? "Color scale for displays selected." : "Gray scale for displays selected.");
    host_.ApplyGraphParameters();
    host_.ShowGraphTitles();
}

void ControlDlg::SetArchiveParameters(const std::string& dataFolder, const std::string& jobFolder,
                                      const std::string& fileTag, uint16_t fileLength)
{
    settings_.dataFolder = dataFolder;
    settings_.jobFolder = jobFolder;
    settings_.fileTag = fileTag;
    settings_.fileLengthSeconds = fileLength;
    // The new values are stored and shown before the host is told, since its notice carries none
    // of them.
    ShowArchiveValues();
    host_.ArchiveSettingsChanged();
}

// Only stores the addresses. The host is told by SetHeadsEnabled, so a caller that changes both
// sets the addresses first and one notice covers both.
void ControlDlg::SetHeadAddresses(const std::string& head1, const std::string& head2)
{
    settings_.head1Address = head1;
    settings_.head2Address = head2;
}

void ControlDlg::SetHeadsEnabled(bool head1, bool head2)
{
    settings_.connectHead1 = head1 ? 1 : 0;
    settings_.connectHead2 = head2 ? 1 : 0;
    host_.HeadsChanged();
}

void ControlDlg::SetGuiConfiguration(const GuiConfiguration& config)
{
    settings_.gui = config;
    host_.ApplyGraphParameters();
}

void ControlDlg::SetWindowPlacement(int x, int y, int width, int height)
{
    // A placement with no width or no height is dropped and the last usable one is kept.
    if (width != 0 && height != 0) windowPlacement_ = {x, y, width, height};
}

bool ControlDlg::ReadGuiConfig()
{
    // Takes the count from head 1's calibration when it yields one, otherwise the default, and
    // passes it to the file reader.
    const int32_t t0 = T0CountsOf(host_.Head1Calibration()).value_or(kDefaultT0Counts);
    // The qualified name picks the free function; unqualified, the lookup would stop at this
    // member, which takes no arguments.
    const bool read = ysolde::ReadGuiConfig(configPath_, settings_, log_, t0);
    // The hidden debug switches run forced: XY graph, automatic connection and archive on.
    settings_.xyGraph = 1;
    settings_.autoConnect = 1;
    settings_.autoArchive = 1;
    settings_.debugMessages = 0;
    // Starts from 0 so that an empty path leaves no size from an earlier file.
    replayFileSize_ = 0;
    if (!settings_.replayFile.empty()) {
        std::error_code error;
        replayFileSize_ = std::filesystem::file_size(FolderOfText(settings_.replayFile), error);
        // On failure file_size returns the largest possible value instead of throwing. Setting 0
        // makes OnTimer1 show an empty bar.
        if (error) replayFileSize_ = 0;
    }
    // The controls are refreshed even when the read failed, since the switches above have changed.
    // mode_ is left alone, whatever operation mode settings_ now holds.
    ShowSensorValues();
    ShowGraphValues();
    ShowArchiveValues();
    RefreshModeControls();
    return read;
}

bool ControlDlg::WriteGuiConfig()
{
    // The current mode goes into a copy, so saving does not alter settings_, whose own
    // operationMode may differ from mode_.
    ControlSettings settings = settings_;
    settings.operationMode = mode_;
    return ysolde::WriteGuiConfig(configPath_, settings, log_);
}

}  // namespace ysolde
