/*
 * Turns a recording's path into output paths and creates the folders they need. A caller first
 * gets an output name from MakeOutputName, then passes it to MakeOutputPath or
 * MakeOutputPathWithSuffix; both end in FormOutputPath, which checks the ending, finds the place
 * below the source folder, creates the matching target folder and only then sets the result.
 * Failures come back as false or no value, and a null sink just silences the messages.
 */
#include "processing/OutputPaths.h"

#include <cctype>
#include <system_error>

#include "utils/MessageSink.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRawExtension = ".raw";

bool EndsWithRawIgnoringCase(std::string_view name)
{
    // A file named just ".raw" is refused too, so a name that passes has at least one character
    // left once the ending is cut.
    if (name.size() <= kRawExtension.size())
        return false;
    const std::string_view tail = name.substr(name.size() - kRawExtension.size());
    // tolower needs a value in the range of unsigned char; a negative char from a UTF-8 name would
    // be undefined behaviour.
    for (size_t i = 0; i < tail.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(tail[i])) != kRawExtension[i])
            return false;
    return true;
}

// `name` below `folder`, as a relative path without "." or ".." steps; no value when `name` does
// not lie strictly inside `folder`. Compared component by component after lexical clean-up, so
// "/in2/a.raw" is not inside "/in", and "/in/../x/a.raw" is not either.
std::optional<fs::path> RelativeInside(const fs::path& name, const fs::path& folder)
{
    const fs::path n = name.lexically_normal();
    const fs::path f = folder.lexically_normal();
    auto ni = n.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi) {
        if (fi->empty())
            continue;  // the empty last element of a folder written with a closing separator
        if (ni == n.end() || *ni != *fi)
            return std::nullopt;
        ++ni;
    }
    fs::path relative;
    for (; ni != n.end(); ++ni) {
        // After the clean-up a ".." can stand only at the front of a relative name, as in
        // "../a.raw" with an empty source folder.
        if (ni->empty() || *ni == "..")
            return std::nullopt;
        if (ni->has_root_directory() || ni->has_root_name())
            return std::nullopt;  // an empty source folder in front of an absolute name
        relative /= *ni;
    }
    if (relative.empty() || relative.is_absolute())
        return std::nullopt;
    return relative;
}

bool FormOutputPath(const fs::path& outputName, const fs::path& sourceFolder, const fs::path& targetFolder,
                    std::string_view ending, std::string_view suffix, fs::path& out, MessageSink* sink)
{
    if (!HasRawExtension(outputName))
        return false;
    const std::optional<fs::path> relative = RelativeInside(outputName, sourceFolder);
    if (!relative) {
        if (sink)
            sink->LogMessageLevel(kLevelError, "ERROR: %s is not inside the source folder %s",
                                  outputName.c_str(), sourceFolder.c_str());
        return false;
    }
    const std::string fileName = relative->filename().string();
    std::string newName = fileName.substr(0, fileName.size() - kRawExtension.size());
    newName += suffix;
    newName += ending;
    // With source /in and target /out, /in/job1/a.raw gives the folder /out/job1. The empty name
    // appended below closes it with a separator, so that CreateFolderPath, which drops the last
    // component, creates job1 as well.
    const fs::path folder = targetFolder / relative->parent_path();
    // A target at the top of a relative tree has no folder of its own to make.
    if (!folder.empty() && !CreateFolderPath(folder / "", sink))
        return false;
    out = folder / newName;
    return true;
}

}  // namespace

bool HasRawExtension(const fs::path& path)
{
    return EndsWithRawIgnoringCase(path.filename().native());
}

std::optional<fs::path> MakeOutputName(const fs::path& recordingPath, std::string_view fileSuffix)
{
    if (!HasRawExtension(recordingPath))
        return std::nullopt;
    std::string name = recordingPath.native();
    // The ending is cut off the whole path, which works because the file name is the path's last
    // part.
    name.resize(name.size() - kRawExtension.size());
    if (!fileSuffix.empty()) {
        name += '_';
        name += fileSuffix;
    }
    name += kRawExtension;
    return fs::path(std::move(name));
}

bool MakeOutputPath(const fs::path& outputName, const fs::path& sourceFolder, const fs::path& targetFolder,
                    std::string_view ending, fs::path& out, MessageSink* sink)
{
    return FormOutputPath(outputName, sourceFolder, targetFolder, ending, {}, out, sink);
}

bool MakeOutputPathWithSuffix(const fs::path& outputName, const fs::path& sourceFolder, const fs::path& targetFolder,
                              std::string_view ending, fs::path& out, std::string_view suffix, MessageSink* sink)
{
    return FormOutputPath(outputName, sourceFolder, targetFolder, ending, suffix, out, sink);
}

bool CreateFolderPath(const fs::path& path, MessageSink* sink)
{
    const fs::path folder = path.parent_path();
    if (!folder.empty() && CreateFolderTree(folder, sink))
        return true;
    // After a refusal for lack of rights this comes second, below the more exact message of
    // CreateFolderTree.
    if (sink)
        sink->LogMessageLevel(kLevelError, "Error Creating Folder: %s", path.c_str());
    return false;
}

bool CreateFolderTree(const fs::path& folder, MessageSink* sink)
{
    if (folder.empty())
        return false;
    std::error_code ec;
    if (fs::is_directory(folder, ec))
        return true;
    fs::path level;
    for (const fs::path& part : folder) {
        if (part.empty())
            continue;
        // An absolute folder starts with its root, so /out/job1 is tried as /, /out and /out/job1.
        level /= part;
        if (fs::is_directory(level, ec))
            continue;
        // The second is_directory takes no ec, so the error from create_directory is kept for the
        // test below.
        if (fs::create_directory(level, ec) || fs::is_directory(level))
            continue;  // made now, or by another program in the meantime
        if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
            ec == std::errc::read_only_file_system) {
            if (sink)
                sink->LogMessageLevel(kLevelError, "ERROR - Access denied, cannot create directory! %s (%s)",
                                      level.string().c_str(), ec.message().c_str());
        }
        // Levels made before the failure stay on disk.
        return false;
    }
    return true;
}
