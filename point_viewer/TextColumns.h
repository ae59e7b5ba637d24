#pragma once
// Tab-separated texts laid out for a fixed-pitch font. The texts were written for list boxes and
// static texts with tab stops sized for a proportional font, so plain tab stops of any width
// leave them ragged; these helpers line the cells up by what they hold instead.
#include <string>
#include <string_view>
#include <vector>

namespace pollenar {

// A block of lines whose cells are separated by tabs (leading tabs indent): cell i of every line
// starts in the same column, two blanks after the widest cell i that is followed by another
// cell; a line's last cell runs on freely. Empty cells count two wide.
std::string AlignTabColumns(std::string_view block);

// "label<tabs>value" entries: every value starts in one column, two blanks after the longest
// label; entries without a label (leading tabs) are indented by four blanks, entries without a
// tab stay as they are.
std::vector<std::string> AlignLabelValues(const std::vector<std::string>& entries);

}  // namespace pollenar
