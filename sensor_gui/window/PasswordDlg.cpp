/*
 * Configures the shared guikit password dialog for factory mode and adds no logic of its own; the
 * modal loop goes through RunModal.
 */
#include "sensor_gui/window/PasswordDlg.h"

#include "sensor_gui/window/StopKeeper.h"

// Designated initializers must follow the member order of the options struct, so a new option goes
// in at its declared place.
PasswordDlg::PasswordDlg(const QString& factoryPassword, MessageSink* logger, QWidget* parent)
    : guikit::PasswordDlg(factoryPassword.toStdString(), logger,
                          {.prompt = "Enter Password for Factory Mode:",
                           .centredPrompt = true,
                           .entryName = "password",
                           .buttons = true,
                           .size = {},
                           .what = "Factory mode",
                           .refusalCaption = "Brennic GUI",
                           .cancelCode = 0,
                           .runModal = [](QDialog& dialog) { return RunModal(dialog); }},
                          parent)
{
}
