/*
 * Lays tab-separated text out in fixed-pitch columns in two passes: the first measures the cells,
 * the second pads with blanks to the measured widths. One function keeps a width per column of a
 * block, the other a single label width for all entries. Widths count bytes, so a multi-byte
 * character takes more room than it shows.
 */
#include "point_viewer/TextColumns.h"

#include <algorithm>

namespace pollenar {

namespace {

constexpr std::size_t kGap = 2;
constexpr std::size_t kEmptyCell = 2;
constexpr std::size_t kIndent = 4;

// n separators give n + 1 parts, so empty text yields one empty part and a trailing newline
// survives as a last empty row.
std::vector<std::string> Split(std::string_view text, char separator)
{
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(separator, from);
        parts.emplace_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos)
            return parts;
        from = at + 1;
    }
}

std::string TrimRight(std::string text)
{
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

}  // namespace

std::string AlignTabColumns(std::string_view block)
{
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : Split(block, '\n'))
        rows.push_back(Split(line, '\t'));
    std::vector<std::size_t> widths;
    for (auto& cells : rows)
        for (std::size_t i = 0; i + 1 < cells.size(); ++i) {
            cells[i] = TrimRight(cells[i]);
            if (widths.size() <= i)
                widths.resize(i + 1, 0);
            widths[i] = std::max(widths[i], std::max(cells[i].size(), kEmptyCell));
        }
    std::string out;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::string line;
        std::size_t column = 0;
        const auto& cells = rows[r];
        for (std::size_t i = 0; i < cells.size(); ++i) {
            line.append(column > line.size() ? column - line.size() : 0, ' ');
            line += cells[i];
            // With "a" and "long" as first cells, widths[0] is 4 and both second cells start at
            // column 6.
            if (i < widths.size())
                column += widths[i] + kGap;
        }
        out += TrimRight(line);
        if (r + 1 < rows.size())
            out += '\n';
    }
    return out;
}

std::vector<std::string> AlignLabelValues(const std::vector<std::string>& entries)
{
    std::size_t longest = 0;
    for (const std::string& entry : entries) {
        const std::size_t tab = entry.find('\t');
        if (tab != std::string::npos && tab > 0)
            longest = std::max(longest, TrimRight(entry.substr(0, tab)).size());
    }
    std::vector<std::string> out;
    for (const std::string& entry : entries) {
        const std::size_t tab = entry.find('\t');
        if (tab == std::string::npos) {
            out.push_back(entry);
            continue;
        }
        // A run of tabs counts as one separator here, unlike in AlignTabColumns; with nothing
        // after it the value is empty.
        const std::size_t valueAt = entry.find_first_not_of('\t', tab);
        const std::string value = valueAt == std::string::npos ? std::string() : entry.substr(valueAt);
        if (tab == 0) {
            out.push_back(std::string(kIndent, ' ') + value);
            continue;
        }
        std::string label = TrimRight(entry.substr(0, tab));
        // The first pass trimmed labels the same way, so longest is at least label.size() and the
        // subtraction cannot wrap: labels of 5 and 3 get 2 and 4 blanks.
        label.append(longest + kGap - label.size(), ' ');
        out.push_back(label + value);
    }
    return out;
}

}  // namespace pollenar
