// EC-QX: the embedded controller of the single-sensor lidar. Started when the sensor's PC boots;
// runs until the GUI's shutdown command or a console event.
#include "sensor_controller/ControllerStartup.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(ControllerStartup::Usage(), stdout);
            return 0;
        }
        std::fprintf(stderr, "EC-QX: unknown argument %s (EC-QX --help shows the usage)\n", argv[i]);
        return 2;
    }
    ControllerStartup controller;
    return controller.Run();
}
