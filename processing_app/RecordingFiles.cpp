#include "processing_app/RecordingFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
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

std::optional<fs::path> CaseFreeFiles::Find(const fs::path& file)
{
    std::error_code ec;
    if (fs::is_regular_file(file, ec))
        return file;
    const fs::path folder = file.parent_path();
    auto it = folders_.find(folder);
    if (it == folders_.end()) {
        std::map<std::string, std::string> names;
        for (fs::directory_iterator d(folder, ec), end; !ec && d != end; d.increment(ec)) {
            const std::string name = d->path().filename().string();
            names.emplace(Lower(name), name);
        }
        it = folders_.emplace(folder, std::move(names)).first;
    }
    const auto name = it->second.find(Lower(file.filename().string()));
    if (name == it->second.end())
        return std::nullopt;
    return folder / name->second;
}

std::string TargetFolderFault(const fs::path& folder)
{
    std::error_code ec;
    if (fs::exists(folder, ec) && !fs::is_directory(folder, ec))
        return "it is a file, not a folder";
    fs::create_directories(folder, ec);
    if (ec)
        return "it cannot be created (" + ec.message() + ")";
    if (!fs::is_directory(folder, ec))
        return "it is not a folder";
    // A file of a name no output has, made and removed at once: the writers need no more.
    static std::atomic<unsigned> serial{0};
    const fs::path probe =
        folder / (".quillomat-" + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1)) + ".probe");
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return "no file can be written in it (" + std::string(std::strerror(errno)) + ")";
    ::close(fd);
    ::unlink(probe.c_str());
    return {};
}

std::optional<std::vector<fs::path>> OutputFiles(const fs::path& recording, const ProcessingSettings& job)
{
    const fs::path source = Text(job.SourceFolder, sizeof job.SourceFolder);
    const fs::path target = Text(job.TargetFolder, sizeof job.TargetFolder);
    const std::string suffix = Text(job.FileSuffix, sizeof job.FileSuffix);

    const fs::path relative = recording.lexically_normal().lexically_relative(source.lexically_normal());
    if (relative.empty() || *relative.begin() == "..")
        return std::nullopt;
    const std::string name = RecordingStem(recording) + (suffix.empty() ? "" : "_" + suffix);
    const fs::path base = (target / relative).parent_path() / name;

    std::vector<const char*> ends;
    switch (job.OutputVariants) {
    case 0: ends = {".las", ".klr", ".e57"}; break;
    case 1: ends = {"_u.las", "_s.las", "_u.klr", "_s.klr", "_u.e57", "_s.e57"}; break;
    case 2: ends = {"_u.las", "_u.klr", "_u.e57"}; break;
    default: ends = {"_u.las", "_s.las", "_u.klr", "_s.klr", ".e57"}; break;
    }
    const bool las = job.WriteLas != 0, klr = job.WriteKlr != 0, e57 = job.WriteE57 != 0;
    std::vector<fs::path> files;
    for (const char* end : ends) {
        const std::string ending = end;
        const bool wanted = ending.ends_with(".las") ? las : ending.ends_with(".klr") ? klr : e57;
        if (!wanted)
            continue;
        fs::path file = base;
        file += end;
        files.push_back(std::move(file));
    }
    return files;
}

std::string OutputFileKey(const fs::path& output)
{
    const fs::path file = output.lexically_normal();
    return (file.parent_path() / Lower(file.filename().string())).string();
}

OutputsCheck CheckOutputs(const fs::path& recording, const ProcessingSettings& job,
                          const std::optional<fs::path>& aggregatedFile, CaseFreeFiles& files, OutputFileChecks& checks)
{
    OutputsCheck check;
    const bool las = job.WriteLas != 0, klr = job.WriteKlr != 0, e57 = job.WriteE57 != 0;
    if (!las && !klr && !e57) {
        check.complete = true;
        return check;
    }
    // Each output there: whole, or noted as damaged with why. False when one is missing.
    auto present = [&](const fs::path& wanted) {
        const std::optional<fs::path> file = files.Find(wanted);
        if (!file) {
            if (check.reason.empty())
                check.reason = wanted.filename().string() + " is missing";
            return false;
        }
        // A folder where the file should be: no writer can put the file there until it goes.
        std::error_code kindError;
        if (fs::is_directory(*file, kindError)) {
            check.reason += (check.reason.empty() ? "" : "; ") + file->filename().string() + " is a folder";
            return false;
        }
        const std::string fault = checks.Fault(*file);
        if (fault.empty())
            return true;
        check.damaged.push_back(*file);
        check.reason += (check.reason.empty() ? "" : "; ") + file->filename().string() + " is damaged: " + fault;
        return false;
    };
    // An aggregated recording's own files are temporary; its aggregated file stands for them, and
    // without it the recording has no result, whatever its temporary files are.
    if (e57 && aggregatedFile) {
        check.complete = present(*aggregatedFile);
        return check;
    }
    const std::optional<std::vector<fs::path>> outputs = OutputFiles(recording, job);
    if (!outputs) {
        check.reason = "it lies outside the source folder";
        return check;
    }
    check.complete = true;
    // Every output is looked at, so the reason names each damaged one.
    for (const fs::path& file : *outputs)
        check.complete = present(file) && check.complete;
    return check;
}

namespace {

fs::path AbsoluteRecording(const fs::path& recording)
{
    std::error_code ec;
    const fs::path absolute = fs::absolute(recording, ec);
    return (ec ? recording : absolute).lexically_normal();
}

}  // namespace

bool RecordOutputsMade(const fs::path& recording, const std::vector<fs::path>& outputs)
{
    const std::string maker = AbsoluteRecording(recording).string();
    if (maker.find_first_of("\t\n") != std::string::npos)
        return false;
    std::map<fs::path, std::string> lines;  // folder -> its lines
    for (const fs::path& output : outputs) {
        const std::string name = output.filename().string();
        if (name.find_first_of("\t\n") != std::string::npos)
            return false;
        lines[output.parent_path()] += name + "\t" + maker + "\n";
    }
    bool all = true;
    for (const auto& [folder, text] : lines) {
        // One write of all of a recording's lines, appended: a reader sees them all or none.
        const fs::path file = folder / kOutputMakersFileName;
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) {
            all = false;
            continue;
        }
        all = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && all;
        ::close(fd);
    }
    return all;
}

std::optional<fs::path> OutputMakers::Maker(const fs::path& output)
{
    const fs::path folder = output.parent_path();
    auto it = folders_.find(folder);
    if (it == folders_.end()) {
        std::map<std::string, fs::path> makers;
        std::ifstream in(folder / kOutputMakersFileName);
        std::string line;
        while (std::getline(in, line)) {
            const std::size_t tab = line.find('\t');
            if (tab == std::string::npos || tab == 0 || tab + 1 >= line.size())
                continue;
            makers[Lower(line.substr(0, tab))] = line.substr(tab + 1);
        }
        it = folders_.emplace(folder, std::move(makers)).first;
    }
    const auto maker = it->second.find(Lower(output.filename().string()));
    if (maker == it->second.end())
        return std::nullopt;
    return maker->second;
}

bool SameRecording(const fs::path& a, const fs::path& b)
{
    if (AbsoluteRecording(a) == AbsoluteRecording(b))
        return true;
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

bool OutputsExist(const fs::path& recording, const ProcessingSettings& job, const std::optional<fs::path>& aggregatedFile,
                  CaseFreeFiles& files)
{
    OutputFileChecks checks;
    return CheckOutputs(recording, job, aggregatedFile, files, checks).complete;
}
