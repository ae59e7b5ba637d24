// QuillomatE57.so: the E57 manager of the run without a window, which Quillomat loads only when
// a recording's E57 file is to be written (E57Module), so the runs that write none map neither
// the E57 layer nor its XML library.
//
// The XML library is started by the E57 layer at the first file it reads, not here: a
// recording's file is written at once from its points and never read back, so a folder run
// needs no XML parser at all, and starting it (tables, transcoders, some milliseconds of
// processor time) while the engines process would only take that time from them. A script
// job's aggregation, the first reader, starts it then.
#include <exception>
#include <string>

#include "e57export/E57FileManager.h"

extern "C" __attribute__((visibility("default"))) E57Files* QuillomatE57Open(const char* versionText,
                                                                             MessageSink* logger)
{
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
