#pragma once
// What the job thread asks of the main dialog. Both calls come from the job thread: the dialog
// carries them out on its own thread (the job thread never touches a widget or the dialog's
// settings record).
#include <string>

#include "processing/ProcessingSettings.h"

class JobHost {
public:
    virtual ~JobHost() = default;
    // A script's pattern line is about to run: show its values in the dialog's controls and
    // record (so the dialog's next save stores the values of the last pattern line run).
    virtual void ApplyPattern(const ProcessingSettings& record) = 0;
    // A message box the operator must see ("ERROR, allocating memory for point array!").
    virtual void ShowError(const std::string& text) = 0;
};
