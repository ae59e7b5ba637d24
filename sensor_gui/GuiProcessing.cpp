#include "sensor_gui/GuiProcessing.h"

#include "sensor_gui/TopsideParams.h"
#include "utils/MessageSink.h"

GuiProcessing::GuiProcessing(const std::filesystem::path& parameterFile)
{
    // The processor reports nothing: its message hook stays empty.
    processor_.SetMessageHook(nullptr, kLevelError);
    CFGParams_GUI params(nullptr);
    if (!parameterFile.empty())
        params.SetFilePath(parameterFile);
    params.Read(false);
    std::string cfgPath = "C:\\KVD\\CFG";
    params.GetString("CFG_PATH", cfgPath);
    pulsePath_ = TopsidePath(cfgPath) / kPulseFile;
    pulseLoaded_ = processor_.LoadMFPulse(pulsePath_.string());
    // Taken once so that the (never started) worker would wait for its first job.
    semaphore_.Wait(0);
}
