#pragma once
// What the viewer's road tests start from: the simulated tank's recording options (90 points a
// line, 40 lines) and the layer file a user leaves after setting layer 1 up for the tank (blue
// to yellow by intensity, 2-pixel points, range window 0.5 to 15 m).
#include "devices/SyntheticRecording.h"
#include "platform/PathMap.h"
#include "point_viewer/layers/LayerStore.h"

#include <filesystem>

namespace pollenar::tanktest {

inline devices::SyntheticRecordingOptions TankRecording()
{
    devices::SyntheticRecordingOptions options;
    options.points = 90;
    options.lines = 40;
    options.samples = 600;
    options.seed = 7;
    options.receiverGain = 2.0;
    options.fullScaleVolts = 2.0;
    return options;
}

// Into the current KVD root's configuration folder; false when it cannot be written.
inline bool WriteTankLayerFile(bool showSaturated = true)
{
    LayerStore configured(1);
    ::LayerSettings& first = configured.GetLayer(0)->stored;
    first.StartColour = 0x00FF2000u;
    first.EndColour = 0x0000FFFFu;
    first.ColourMode = 3;
    first.PointSize = 2;
    first.ShowSaturated = showSaturated ? 1 : 0;
    first.RangeMin = 0.5f;
    first.RangeMax = 15.0f;
    std::filesystem::create_directories(platform::MapPath(config_records::kFolder));
    return configured.WriteLayerFile();
}

}  // namespace pollenar::tanktest
