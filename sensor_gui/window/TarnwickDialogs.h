#pragma once
// The dialogs Tarnwick's main window opens besides the password: the "Pan/Tilt Control" dialog,
// the factory manual mode and the modeless "Script" dialog, made once at start-up and kept
// until the main window ends. The script dialog's thread starts with them.
#include "sensor_gui/window/SecondaryDialogs.h"

SecondaryDialogsFactory TarnwickDialogsFactory();
