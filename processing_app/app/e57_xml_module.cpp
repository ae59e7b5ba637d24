// QuillomatE57Xml.so: the E57 layer's XML parser (Xerces-C and the libraries it pulls in), which
// the E57 module QuillomatE57.so loads only when a file is to be read: a folder run writes its
// E57 files and never reads one, so it maps none of them; a script job's aggregation, the first
// reader, loads it then. It stays loaded to the end of the process: the elements it builds are
// released by the E57 module.
#include "e57/XmlTreeParser.h"

extern "C" __attribute__((visibility("default"))) e57::XmlTreeParser QuillomatE57XmlParser()
{
    return &e57::ParseXmlTreeWithXerces;
}
