/*
 * Picks the unit class that fits a model and couples it to a serial device named after the model
 * table's entry. Create goes from a model name to a started simulator, or to null with a reason.
 * The unit must exist before the device, which is handed a shared pointer to it; the order of the
 * members sees to that.
 */
#include "devices/serial/PanTiltSimulator.h"

#include "devices/serial/SecondGenPanTiltUnit.h"
#include "devices/serial/ServoPanTiltUnit.h"
#include "devices/serial/StepControllerUnit.h"

namespace devices {
namespace {

std::shared_ptr<PanTiltUnit> MakeUnit(PanTiltModel model, const PanTiltUnitOptions& options)
{
    switch (model) {
    case PanTiltModel::SS250:
    case PanTiltModel::SS350:
        return std::make_shared<StepControllerUnit>(model, options);
    case PanTiltModel::SS260:
    case PanTiltModel::SS360:
        return std::make_shared<ServoPanTiltUnit>(model, options);
    case PanTiltModel::SS250MKII:
    case PanTiltModel::SS350MKII:
        return std::make_shared<SecondGenPanTiltUnit>(model, options);
    }
    // Reached only by a value outside the enumeration, as the cases above cover all its models.
    return nullptr;
}

}  // namespace

PanTiltSimulator::PanTiltSimulator(PanTiltModel model, const PanTiltUnitOptions& options)
    : unit_(MakeUnit(model, options)),
      device_(unit_, std::string(DescribePanTiltModel(model).name) + " pan-tilt")
{
}

std::unique_ptr<PanTiltSimulator> PanTiltSimulator::Create(std::string_view modelName,
                                                           const PanTiltUnitOptions& options, std::string* error)
{
    const auto model = PanTiltModelFromName(modelName);
    if (!model) {
        if (error)
            *error = "unknown pan-tilt model \"" + std::string(modelName) + "\"";
        return nullptr;
    }
    auto simulator = std::make_unique<PanTiltSimulator>(*model, options);
    // On failure the text is copied out first, because the simulator that holds it is destroyed on
    // return.
    if (!simulator->Start()) {
        if (error)
            *error = simulator->Device().LastError();
        return nullptr;
    }
    return simulator;
}

}  // namespace devices
