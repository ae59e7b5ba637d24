#pragma once
// The simulators' call records as text lines ("Name(arguments)"), for tests and logs.
#include <string>
#include <vector>

namespace devices {

template <typename Call>
std::vector<std::string> CallTextsOf(const std::vector<Call>& calls)
{
    std::vector<std::string> texts;
    texts.reserve(calls.size());
    for (const auto& call : calls) texts.push_back(call.Text());
    return texts;
}

}  // namespace devices
