// Recordings and the files they make: which files are recordings, what a job names their outputs
// and whether those are all there. The recording's identity is in RecordingIdentity.cpp, the
// record of which recording made the outputs in OutputsRecordReading.cpp and
// OutputsRecordWriting.cpp.

#include "processing_app/RecordingFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "processing/RawFileReader.h"
#include "processing/RecordingOutputs.h"
#include "processing_app/NameCase.h"
#include "processing_app/OutputsRecordInternal.h"

namespace fs = std::filesystem;
using name_case::Lower;

namespace {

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

namespace {

std::string Upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The spellings a file of `name` is looked for under before its folder is listed: the name as
// asked, and its part before the extension and the extension each as asked, in lower and in upper
// case ("scan_u.KLR" as the KLR writer spells it, "SCAN_U.LAS" as a case-blind copy left it).
std::vector<std::string> Spellings(const std::string& name)
{
    const std::size_t dot = name.rfind('.');
    const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
    std::vector<std::string> spellings;
    for (const std::string& b : {base, Lower(base), Upper(base)})
        for (const std::string& e : {ext, Lower(ext), Upper(ext)})
            if (std::find(spellings.begin(), spellings.end(), b + e) == spellings.end())
                spellings.push_back(b + e);
    return spellings;
}

}  // namespace

std::optional<fs::path> CaseFreeFiles::Find(const fs::path& file)
{
    std::error_code ec;
    if (fs::is_regular_file(file, ec))
        return file;
    const fs::path folder = file.parent_path();
    auto it = folders_.find(folder);
    if (it == folders_.end()) {
        // A folder of a whole survey's outputs is not listed for each recording: the file is
        // looked for by name under its usual spellings. Only when the folder's record names an
        // output of this name in some other spelling is the folder listed (once per object).
        // Whatever lies there under the name (a folder where the file should be is said so).
        for (const std::string& spelling : Spellings(file.filename().string()))
            if (fs::exists(fs::symlink_status(folder / spelling, ec)))
                return folder / spelling;
        if (!makers_.Maker(file))
            return std::nullopt;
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

std::optional<fs::path> OutputBase(const fs::path& recording, const ProcessingSettings& job)
{
    const fs::path source = Text(job.SourceFolder, sizeof job.SourceFolder);
    const fs::path target = Text(job.TargetFolder, sizeof job.TargetFolder);
    const std::string suffix = Text(job.FileSuffix, sizeof job.FileSuffix);

    const fs::path relative = recording.lexically_normal().lexically_relative(source.lexically_normal());
    if (relative.empty() || *relative.begin() == "..")
        return std::nullopt;
    const std::string name = RecordingStem(recording) + (suffix.empty() ? "" : "_" + suffix);
    return (target / relative).parent_path() / name;
}

std::optional<std::vector<fs::path>> OutputFiles(const fs::path& recording, const ProcessingSettings& job)
{
    const std::optional<fs::path> base = OutputBase(recording, job);
    if (!base)
        return std::nullopt;
    std::vector<fs::path> files;
    for (const OutputEnding& ending : OutputEndings(job)) {
        fs::path file = *base;
        file += ending.ending;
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
    if (!AnyOutputOn(job)) {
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
        const OutputFileChecks::Look look = checks.LookAt(*file);
        if (look.folder) {
            check.reason += (check.reason.empty() ? "" : "; ") + file->filename().string() + " is a folder";
            return false;
        }
        const std::string& fault = look.fault;
        if (fault.empty())
            return true;
        check.damaged.push_back(*file);
        check.reason += (check.reason.empty() ? "" : "; ") + file->filename().string() + " is damaged: " + fault;
        return false;
    };
    // An aggregated recording's own files are temporary; its aggregated file stands for them, and
    // without it the recording has no result, whatever its temporary files are.
    if (aggregatedFile && OutputOn(job, OutputOf(OutputKind::E57))) {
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

namespace outputs_record {

fs::path AbsoluteRecording(const fs::path& recording)
{
    std::error_code ec;
    const fs::path absolute = fs::absolute(recording, ec);
    return (ec ? recording : absolute).lexically_normal();
}

}  // namespace outputs_record

bool OutputsExist(const fs::path& recording, const ProcessingSettings& job, const std::optional<fs::path>& aggregatedFile,
                  CaseFreeFiles& files)
{
    OutputFileChecks checks;
    return CheckOutputs(recording, job, aggregatedFile, files, checks).complete;
}
