#pragma once
// The controller's operating settings, params_ec.cfg: archive folder, pan-tilt motion, CTD and
// INU sources, emergency shutdown, optics cable set, clock synchronisation. After the
// missing-key check the CTD and INU values are turned into CtdSource and InuSource.
#include "utils/CFGParams.h"

// Values of CtdSource.
enum CtdSourceCode : int32_t { CTD_SOURCE_EXTERN = 1, CTD_SOURCE_TARVO_TCP = 2, CTD_SOURCE_OPERATOR = 3 };
// Values of InuSource.
enum InuSourceCode : int32_t { INU_SOURCE_NONE = 0, INU_SOURCE_SERIAL_KEARFOTT = 4 };

class ControllerParams : public CFGParams {
public:
    ControllerParams() : ControllerParams(nullptr) {}
    explicit ControllerParams(MessageSink* logger);

    void SetDefaults() override;
    bool Validate(bool reportErrors) override;

private:
    void ValidateCTD(bool reportErrors);
    void ValidateINU(bool reportErrors);
};
