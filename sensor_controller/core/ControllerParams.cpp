/*
 * Registers the controller's keys with their defaults and turns two text settings, CTD and INU,
 * into the numeric codes kept in CtdSource and InuSource. SetDefaults stores the indices of those
 * two entries, and Validate uses them later, so the defaults must be registered before a set is
 * validated. An unknown CTD or INU text does not fail validation: it is replaced by a fallback, in
 * the code and in the entry alike.
 */
#include "sensor_controller/core/ControllerParams.h"

#include "utils/MessageSink.h"

#include <string>

ControllerParams::ControllerParams(MessageSink* logger) : CFGParams(logger)
{
    // The base constructor cannot reach this class's override, so the derived keys have to be
    // registered here.
    ControllerParams::SetDefaults();
}

void ControllerParams::SetDefaults()
{
    CFGParams::SetDefaults();
    //        key                       alternate  third  required warn  secondary default
    AddString("RAW_ARCHIVE_PATH", "", "", false, true, false, "D:\\DATA");
    AddInt("MOTION_SCANS_PER_FILE", "", "SCANS_PER_FILE", false, false, false, 500);
    AddFloat("PAN_PRE_HOME_ANGLE", "", "", false, true, false, 0.0f);
    AddFloat("TILT_PRE_HOME_ANGLE", "", "", false, true, true, 0.0f);
    AddFloat("PAN_HOME_TIMEOUT_SEC", "", "", false, false, false, 150.0f);
    AddFloat("TILT_HOME_TIMEOUT_SEC", "", "", false, false, true, 60.0f);
    AddFloat("PAN_SPEED_DEG_SEC", "", "", false, false, false, 1.4f);
    AddFloat("TILT_SPEED_DEG_SEC", "", "", false, false, false, 1.4f);
    AddFloat("PAN_OVERSHOOT_DEG", "", "", false, false, false, 4.0f);
    AddFloat("PAN_TILT_STABILITY_DEG", "", "", false, false, false, 0.3f);
    idxCtd = AddString("CTD", "", "", false, false, false, "OPERATOR");
    idxInu = AddString("INU", "", "", true, true, false, "NONE");
    AddBool("EMERGENCY_SHUTDOWN", "", "", false, false, false, true);
    idxCableSet = AddString("L_D_CABLE_SET", "", "", true, true, true, "PRIMARY");
    AddInt("GPS_SYNC_CLOCK", "", "", false, false, false, 0);
    const int cfgPath = AddString("CFG_PATH", "", "", false, false, false, kDefaultCfgPath);
    if (cfgPath >= 0)
        MutableEntry(cfgPath).SetFound(true);
}

// A failed base check returns before any conversion, leaving CtdSource and InuSource as they were.
// They also keep their value when the file does not contain the key.
bool ControllerParams::Validate(bool reportErrors)
{
    if (!CFGParams::Validate(reportErrors))
        return false;
    if (idxCtd >= 0 && Entry(idxCtd).Found())
        ValidateCTD(reportErrors);
    if (idxInu >= 0 && Entry(idxInu).Found())
        ValidateINU(reportErrors);
    return true;
}

void ControllerParams::ValidateCTD(bool reportErrors)
{
    // The comparison is case-sensitive: "extern" falls to the last branch and becomes OPERATOR.
    // "NONE" gives the same code, but its entry text is left alone.
    const std::string value = Entry(idxCtd).StringValue();
    if (value == "EXTERN") {
        CtdSource = CTD_SOURCE_EXTERN;
    } else if (value == "TARVO_TCP") {
        CtdSource = CTD_SOURCE_TARVO_TCP;
    } else if (value == "OPERATOR" || value == "NONE") {
        CtdSource = CTD_SOURCE_OPERATOR;
    } else {
        CtdSource = CTD_SOURCE_OPERATOR;
        if (logger_ && reportErrors)
            logger_->LogMessageLevel(kLevelError, "WARNING: Invalid CTD CFG: %s, defaulting to OPERATOR", value.c_str());
        MutableEntry(idxCtd).ParseLine("CTD = \"OPERATOR\"");
    }
}

void ControllerParams::ValidateINU(bool reportErrors)
{
    const std::string value = Entry(idxInu).StringValue();
    if (value == "SERIAL_KEARFOTT") {
        InuSource = INU_SOURCE_SERIAL_KEARFOTT;
    } else {
        InuSource = INU_SOURCE_NONE;
        if (value != "NONE") {
            if (logger_ && reportErrors)
                logger_->LogMessageLevel(kLevelError, "WARNING: Invalid INU CFG: %s, defaulting to NONE", value.c_str());
            MutableEntry(idxInu).ParseLine("INU = \"NONE\"");
        }
    }
}
