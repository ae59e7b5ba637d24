#include "processing_app/RecordingFiles.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "processing/RawFileReader.h"

namespace fs = std::filesystem;

namespace {

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string Text(const char* field, std::size_t size)
{
    return std::string(field, strnlen(field, size));
}

}  // namespace

bool IsRecordingName(const fs::path& path)
{
    const std::string name = path.filename().string();
    if (name.size() <= 4 || Lower(name.substr(name.size() - 4)) != ".raw")
        return false;
    return Lower(name) != Lower(kTransferFileName);
}

bool IsCompleteRecording(const fs::path& path)
{
    if (!IsRecordingName(path))
        return false;
    RawFileReader reader;
    return reader.Open(path) && reader.HasTrailer();
}

std::string RecordingStem(const fs::path& recording)
{
    std::string name = recording.filename().string();
    if (name.size() > 4 && Lower(name.substr(name.size() - 4)) == ".raw")
        name.resize(name.size() - 4);
    return name;
}

fs::path AggregatedFilePath(const fs::path& target, const std::string& pattern, const std::string& stem)
{
    return target / pattern / (stem + ".e57");
}

bool CaseFreeFiles::Exists(const fs::path& file)
{
    std::error_code ec;
    if (fs::is_regular_file(file, ec))
        return true;
    const fs::path folder = file.parent_path();
    auto it = folders_.find(folder);
    if (it == folders_.end()) {
        std::set<std::string> names;
        for (fs::directory_iterator d(folder, ec), end; !ec && d != end; d.increment(ec))
            names.insert(Lower(d->path().filename().string()));
        it = folders_.emplace(folder, std::move(names)).first;
    }
    return it->second.count(Lower(file.filename().string())) != 0;
}

bool OutputsExist(const fs::path& recording, const ProcessingSettings& job, const std::optional<fs::path>& aggregatedFile,
                  CaseFreeFiles& files)
{
    const bool las = job.WriteLas != 0, klr = job.WriteKlr != 0, e57 = job.WriteE57 != 0;
    if (!las && !klr && !e57)
        return true;
    // An aggregated recording's own files are temporary; its aggregated file stands for them.
    if (e57 && aggregatedFile && files.Exists(*aggregatedFile))
        return true;
    const fs::path source = Text(job.SourceFolder, sizeof job.SourceFolder);
    const fs::path target = Text(job.TargetFolder, sizeof job.TargetFolder);
    const std::string suffix = Text(job.FileSuffix, sizeof job.FileSuffix);

    const fs::path relative = recording.lexically_normal().lexically_relative(source.lexically_normal());
    if (relative.empty() || *relative.begin() == "..")
        return false;
    const std::string name = RecordingStem(recording) + (suffix.empty() ? "" : "_" + suffix);
    const fs::path base = (target / relative).parent_path() / name;

    std::vector<const char*> lasEnds, klrEnds, e57Ends;
    switch (job.OutputVariants) {
    case 0: lasEnds = {".las"}; klrEnds = {".klr"}; e57Ends = {".e57"}; break;
    case 1: lasEnds = {"_u.las", "_s.las"}; klrEnds = {"_u.klr", "_s.klr"}; e57Ends = {"_u.e57", "_s.e57"}; break;
    case 2: lasEnds = {"_u.las"}; klrEnds = {"_u.klr"}; e57Ends = {"_u.e57"}; break;
    default: lasEnds = {"_u.las", "_s.las"}; klrEnds = {"_u.klr", "_s.klr"}; e57Ends = {".e57"}; break;
    }
    auto all = [&](const std::vector<const char*>& ends) {
        return std::all_of(ends.begin(), ends.end(), [&](const char* end) {
            fs::path file = base;
            file += end;
            return files.Exists(file);
        });
    };
    if (las && !all(lasEnds))
        return false;
    if (klr && !all(klrEnds))
        return false;
    if (e57 && !all(e57Ends))
        return false;
    return true;
}
