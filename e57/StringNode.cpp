/*
 * Checks text as UTF-8 that XML can carry, then stores it in impl_, from which value() returns a
 * copy. The constructor throws before the assignment, so a rejected string is never stored. The
 * check reads the bytes once, front to back, and stops at the first bad one.
 */
#include "e57/StringNode.h"

#include "e57/E57Exception.h"
#include "e57/ImageFile.h"
#include "e57/ImageFileImpl.h"
#include "e57/NodeImpl.h"

namespace e57 {
namespace {

// XML 1.0 has no way to carry NUL or most control characters, even escaped.
bool IsXmlText(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) return false;
            ++i;
            continue;
        }
        int extra = 0;
        uint32_t cp = 0;
        if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; }
        else return false;
        // The last continuation byte sits at i + extra, so a sequence cut off by the end of the
        // string fails here, before a read past it.
        if (i + static_cast<size_t>(extra) >= s.size()) return false;
        for (int k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Smallest code point for each count of extra bytes, which refuses overlong forms: C0 80
        // decodes to 0, below 0x80. E2 82 AC gives 0x20AC, above 0x800, and passes.
        const uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) {
            return false;
        }
        i += static_cast<size_t>(extra) + 1;
    }
    return true;
}

}  // namespace

StringNode::StringNode(const ImageFile& imf, const std::string& value) : Node(MakeNode(E57_STRING, imf)) {
    if (!IsXmlText(value)) {
        E57_THROW(E57_ERROR_BAD_API_ARGUMENT, "the string holds invalid UTF-8 or a control character XML cannot carry");
    }
    impl_->stringValue = value;
}

std::string StringNode::value() const { return impl_->stringValue; }

}  // namespace e57
