// QuillomatE57.so: the E57 manager of the run without a window, which Quillomat loads only when
// a recording's E57 file is to be written (E57Module), so the runs that write none map neither
// the E57 layer nor its XML library.
#include <xercesc/util/PlatformUtils.hpp>

#include <exception>
#include <string>

#include "e57export/E57FileManager.h"

extern "C" __attribute__((visibility("default"))) E57Files* QuillomatE57Open(const char* versionText,
                                                                             MessageSink* logger)
{
    // The E57 layer's XML library is started here, where the module is loaded ahead of the first
    // E57 file, instead of when the first file is read back: its start (tables, transcoders, some
    // milliseconds) then overlaps the processing too. The layer's own start finds it started (the
    // library counts its starts; neither ever stops it), and reports a failure itself.
    try {
        xercesc::XMLPlatformUtils::Initialize();
    } catch (...) {
    }
    try {
        return new E57FileManager(versionText ? versionText : "", logger);
    } catch (const std::exception&) {
        return nullptr;
    }
}

extern "C" __attribute__((visibility("default"))) void QuillomatE57Close(E57Files* files)
{
    delete files;
}
