#pragma once
// The messages a test collected as one text for an assertion's explanation: how many there are,
// then each on its own line. A wrong count is explained without reaching for an element that
// may not be there.
#include <string>
#include <vector>

namespace ruvetest {

inline std::string Listed(const std::vector<std::string>& texts)
{
    std::string out = std::to_string(texts.size()) + (texts.size() == 1 ? " message" : " messages");
    for (const std::string& t : texts)
        out += "\n  " + t;
    return out;
}

}  // namespace ruvetest
