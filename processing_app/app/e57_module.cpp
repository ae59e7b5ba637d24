// QuillomatE57.so: the E57 manager of the run without a window, which Quillomat loads only when
// a recording's E57 file is to be written (E57Module), so the runs that write none map neither
// the E57 layer nor its XML parser.
//
// The module holds no XML parser: a recording's file is written at once from its points and
// never read back, so a folder run needs none, and loading the parser's XML library (some 35
// shared libraries, the network, TLS and Unicode ones among them, tens of milliseconds under
// the dynamic loader's lock) while the engines process would only hold them up. The first file
// read (a script job's aggregation, a combining of parts) loads the parser, the module
// QuillomatE57Xml.so beside this one, and it stays for the rest of the process.
#include <dlfcn.h>

#include <exception>
#include <filesystem>
#include <string>

#include "e57/E57Exception.h"
#include "e57/XmlTree.h"
#include "e57export/E57FileManager.h"

namespace {

constexpr const char* kParserFileName = "QuillomatE57Xml.so";
constexpr const char* kParserEntry = "QuillomatE57XmlParser";
using ParserEntryFn = e57::XmlTreeParser (*)();

struct LoadedParser {
    std::string path;
    e57::XmlTreeParser parse = nullptr;
    std::string why;  // when parse is null
};

void ParseWithParserModule(const std::string& xml, const std::shared_ptr<e57::ImageFileImpl>& file,
                           e57::NodeImpl& root, std::vector<std::pair<std::string, std::string>>& extensions,
                           uint64_t logicalFileLength);

// Loaded once, by the first reader, whichever thread it is on; a module that cannot be loaded
// is not tried again. It is found beside this module, through the absolute path the program
// loaded this one by (its own folder): neither the working folder nor the library search path
// can put another in its place. Its own copies of the libraries, bound to themselves.
const LoadedParser& ParserModule()
{
    static const LoadedParser loaded = [] {
        LoadedParser p;
        Dl_info self{};
        if (!::dladdr(reinterpret_cast<void*>(&ParseWithParserModule), &self) || !self.dli_fname ||
            self.dli_fname[0] != '/') {
            p.path = kParserFileName;
            p.why = "the E57 module's own folder cannot be found";
            return p;
        }
        p.path = (std::filesystem::path(self.dli_fname).parent_path() / kParserFileName).string();
        void* handle = ::dlopen(p.path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* e = ::dlerror();
            p.why = e ? e : "unknown reason";
            return p;
        }
        // Never closed: the elements it builds are released by this module's code later on.
        const auto entry = reinterpret_cast<ParserEntryFn>(::dlsym(handle, kParserEntry));
        p.parse = entry ? entry() : nullptr;
        if (!p.parse)
            p.why = "no entry";
        return p;
    }();
    return loaded;
}

void ParseWithParserModule(const std::string& xml, const std::shared_ptr<e57::ImageFileImpl>& file,
                           e57::NodeImpl& root, std::vector<std::pair<std::string, std::string>>& extensions,
                           uint64_t logicalFileLength)
{
    const LoadedParser& parser = ParserModule();
    if (!parser.parse) {
        E57_THROW(e57::E57_ERROR_XML_PARSER_INIT,
                  "E57 reading is not available: the XML module " + parser.path + " cannot be loaded (" + parser.why +
                      ")");
    }
    parser.parse(xml, file, root, extensions, logicalFileLength);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) E57Files* QuillomatE57Open(const char* versionText,
                                                                             MessageSink* logger)
{
    try {
        e57::SetXmlTreeParser(&ParseWithParserModule);
        return new E57FileManager(versionText ? versionText : "", logger);
    } catch (const std::exception&) {
        return nullptr;
    }
}

extern "C" __attribute__((visibility("default"))) void QuillomatE57Close(E57Files* files)
{
    delete files;
}
