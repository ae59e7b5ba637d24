#include "sensor_gui/window/SecondaryDialogs.h"

#include <QMessageBox>
#include <QString>

void NullSecondaryDialogs::NotAvailable(const char* what)
{
    QMessageBox::information(parent_, "Brennic GUI", QString("%1 is not available in this build.").arg(what));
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
