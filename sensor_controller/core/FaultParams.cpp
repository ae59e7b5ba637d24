/*
 * Registers the fault limits with their defaults, then overlays them from a file in the
 * configuration folder. Read returns false when that file is missing, leaving the values as they
 * were, and Validate decides whether a file counts by its Found flags.
 */
#include "sensor_controller/core/FaultParams.h"

#include "platform/PathMap.h"

#include <filesystem>

FaultParams::FaultParams(MessageSink* logger) : CFGParams(logger)
{
    FaultParams::SetDefaults();
}

void FaultParams::SetDefaults()
{
    CFGParams::SetDefaults();
    AddFloat("OCB_TEMPERATURE_LIMIT_C", "", "", false, true, false, 60.0f);
    AddFloat("OCB_HUMIDITY_LIMIT", "", "", false, true, false, 55.0f);
    AddFloat("PB_TEMPERATURE_LIMIT_1_C", "", "", false, true, false, 60.0f);
    AddFloat("PB_TEMPERATURE_LIMIT_2_C", "", "", false, true, false, 60.0f);
    AddFloat("PB_HUMIDITY_LIMIT", "", "", false, true, false, 55.0f);
    AddFloat("DIG_TEMPERATURE_LIMIT_C", "", "", false, true, false, 50.0f);
    const int cfgPath = AddString("CFG_PATH", "", "", false, false, false, kDefaultCfgPath);
    if (cfgPath >= 0)
        MutableEntry(cfgPath).SetFound(true);
}

bool FaultParams::Read(bool reportErrors)
{
    // A sensor without its own limits runs on the defaults; that is not worth a message.
    const std::filesystem::path path = platform::MapPath(CfgPath() + "\\" + FileName());
    // With an error code the check reports a bad path as false instead of throwing.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        return false;
    return ReadFile(path, false);
}

bool FaultParams::Validate(bool /*reportErrors*/)
{
    // SetDefaults already marks CFG_PATH as found, so it is skipped: it says nothing about a limit
    // having been set.
    for (int i = 0; i < EntryCount(); ++i)
        if (Entry(i).Key() != "CFG_PATH" && Entry(i).Found())
            return true;
    return false;
}
