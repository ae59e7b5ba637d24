#pragma once
// The head's parameter file NXparams_ec.cfg (in the CFG_PATH folder, "D:\KVD\CFG" by default):
// the 59 keys of the head, read with the controller's line rules of CFGParams, and the
// HeadParameters record filled from them.
//
// Integers are rounded to the nearest whole number, halves away from zero (2.6 is 3, -2.5 is
// -3). A text value that does not fit its record field (OCB_COMM_PORT, OCB_COMM_CFG: at most 23
// characters) is refused with a message and the record is not good, rather than cut to a port
// name that names another port.
#include "twohead_controller/HeadParameters.h"
#include "utils/CFGParams.h"

class NXParams final : public CFGParams {
public:
    static constexpr const char* kFileName = "NXparams_ec.cfg";
    static constexpr int kKeyCount = 59;

    explicit NXParams(MessageSink* logger = nullptr);

    // Fills the table with the head's keys and defaults.
    void SetDefaults() override;
    // Opens and parses the file (Read of CFGParams), then fills every field of `record` from the
    // table. False, and the record untouched, when the file could not be read or a required key
    // is missing; false, with the record filled, when a lookup failed or a text did not fit.
    bool ReadRecord(HeadParameters& record, bool reportErrors);

    // Also prints each missing key on the console, as the head's operator sees it there before
    // any GUI is connected.
    bool Validate(bool reportErrors) override;

protected:
    const char* FileName() const override { return kFileName; }
    void ReportOpenFailure(const std::filesystem::path& path, bool reportErrors) override;
    void ReportValueProblem(const std::filesystem::path& path, const CFGParamEntry& entry, bool reportErrors) override;

private:
    bool FillText(const char* key, char* field, size_t fieldSize, bool reportErrors);
};
