#include "point_viewer/GetCmdLine.h"

namespace pollenar {

std::string GetCmdLine::ParseParam(const std::string& argument)
{
    ++seen_;
    if (GetCount() >= kMaxArgs)
        return "too many CmdLine Args <" + std::to_string(seen_) + ">\nthe maximum is " + std::to_string(kMaxArgs) +
               "\nignoring CmdLineArg <" + argument + ">";
    // Kept whole: a cut path could name another file.
    kept_.push_back(argument);
    return {};
}

const char* GetCmdLine::GetArg(int i) const
{
    return i >= 0 && i < GetCount() ? kept_[static_cast<std::size_t>(i)].c_str() : nullptr;
}

}  // namespace pollenar
