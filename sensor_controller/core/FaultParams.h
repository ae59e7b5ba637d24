#pragma once
// The fault limits, faults_ec.cfg. Read quietly: a missing file leaves the defaults, and the
// read counts as successful when at least one line set a limit.
#include "utils/CFGParams.h"

class FaultParams : public CFGParams {
public:
    FaultParams() : FaultParams(nullptr) {}
    explicit FaultParams(MessageSink* logger);

    void SetDefaults() override;
    bool Read(bool reportErrors) override;
    bool Validate(bool reportErrors) override;

protected:
    const char* FileName() const override { return "faults_ec.cfg"; }
};
