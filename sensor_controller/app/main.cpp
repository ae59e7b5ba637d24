// EC-QX: the embedded controller of the single-sensor lidar. Started when the sensor's PC boots;
// runs until the GUI's shutdown command or a console event.
#include "sensor_controller/ControllerStartup.h"

int main()
{
    ControllerStartup controller;
    return controller.Run();
}
