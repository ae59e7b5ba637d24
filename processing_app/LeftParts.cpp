#include "processing_app/LeftParts.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <string_view>

#include "utils/AtomicFileWriter.h"
#include "processing/RecordingOutputs.h"
#include "processing_app/NameCase.h"
#include "processing_app/RecordingFiles.h"

namespace fs = std::filesystem;
using name_case::Lower;

namespace {

// Empty text is no number, so "scan.las..part" with nothing between its dots does not match.
bool Digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<fs::path> RemoveLeftParts(const fs::path& recording, const ProcessingSettings& job)
{
    // Works on a copy with every output on, so a part is still recognised when its output has been
    // switched off since.
    ProcessingSettings all = job;
    SwitchAllOutputs(all, true);
    const std::optional<fs::path> base = OutputBase(recording, all);
    const std::vector<OutputEnding> endings = OutputEndings(all);
    std::vector<fs::path> removed;
    if (!base || endings.empty())
        return removed;
    const fs::path folder = base->parent_path();
    const std::string stem = Lower(base->filename().string());
    std::set<std::string> written, combined;  // lower-case names
    for (const OutputEnding& ending : endings) {
        const std::string name = stem + Lower(ending.ending);
        written.insert(name);
        combined.insert(name);
        // The parts a file of both is combined from.
        if (ending.Combined())
            for (OutputPart part : {OutputPart::Unsaturated, OutputPart::Saturated})
                combined.insert(stem + PartMark(part) + ending.output->extension);
    }
    // The parts of a name too long to bear their ending are named after its stand-in.
    std::set<std::string> standIns;
    for (const std::string& name : combined)
        standIns.insert(LongNameStandIn(name));
    std::error_code ec;
    // A folder that cannot be listed ends the loop through ec; what was removed until then is
    // still returned.
    for (fs::directory_iterator d(folder, ec), end; !ec && d != end; d.increment(ec)) {
        const std::string name = d->path().filename().string();
        const std::string lower = Lower(name);
        if (!lower.ends_with(".part"))
            continue;
        // The 5 is the length of ".part": "scan.las.123.part" leaves "scan.las.123", which the
        // last dot splits into "scan.las" and "123".
        const std::string_view body = std::string_view(lower).substr(0, lower.size() - 5);
        bool part = false;
        if (const std::size_t dot = body.rfind('.'); dot != std::string_view::npos) {
            // <output>.<pid>.part
            part = Digits(body.substr(dot + 1)) && written.contains(std::string(body.substr(0, dot)));
            // .<scan file>.<pid>-<n>.part
            const std::string_view number = body.substr(dot + 1);
            const std::size_t dash = number.find('-');
            if (!part && body.starts_with('.') && dash != std::string_view::npos && Digits(number.substr(0, dash)) &&
                Digits(number.substr(dash + 1)))
                part = combined.contains(std::string(body.substr(1, dot - 1)));
            // <stand-in>.<pid>.part, <stand-in>.<pid>-<n>.part
            if (!part && standIns.contains(std::string(body.substr(0, dot))))
                part = Digits(number) || (dash != std::string_view::npos && Digits(number.substr(0, dash)) &&
                                          Digits(number.substr(dash + 1)));
        }
        // is_regular_file follows links, so is_symlink is asked as well to leave a link alone. A
        // file that fs::remove could not delete is not reported.
        std::error_code kindError;
        if (part && d->is_regular_file(kindError) && !d->is_symlink(kindError) && fs::remove(d->path(), kindError))
            removed.push_back(d->path());
    }
    std::sort(removed.begin(), removed.end());
    return removed;
}
