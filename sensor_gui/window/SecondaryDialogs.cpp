#include "sensor_gui/window/SecondaryDialogs.h"

#include <QMessageBox>
#include <QString>

#include "sensor_gui/window/StopKeeper.h"

void NullSecondaryDialogs::NotAvailable(const char* what)
{
    // Run as the program's other dialogs are: QMessageBox::information would block the whole
    // program, the emergency stop included, while the sensor is linked.
    QMessageBox box(QMessageBox::Information, "Brennic GUI", QString("%1 is not available in this build.").arg(what),
                    QMessageBox::Ok, parent_);
    RunModal(box);
}

void NullSecondaryDialogs::PanTiltShowModal() { NotAvailable("The Pan Tilt Control dialog"); }
void NullSecondaryDialogs::ManualModeShowModal() { NotAvailable("The factory manual mode dialog"); }
void NullSecondaryDialogs::ScriptShowWindow() { NotAvailable("The Script dialog"); }

SecondaryDialogsFactory NullSecondaryDialogs::Factory()
{
    return [](SecondaryDialogs::Context& context) -> std::unique_ptr<SecondaryDialogs> {
        return std::make_unique<NullSecondaryDialogs>(context.parent);
    };
}
