/*
 * Turns a node tree into XML text and passes XML text on to whichever parser has been set. Writing
 * is one recursive walk that appends to a single string, with the namespace declarations put on
 * the root element. Reading holds no parsing code: it calls through an atomic function pointer
 * that SetXmlTreeParser() swaps, so a parser must be set before the first read.
 */
#include "e57/XmlTree.h"

#include <atomic>
#include <charconv>

#include "e57/E57Exception.h"
#include "e57/E57Format.h"

namespace e57 {
namespace {

// ---------------------------------------------------------------- writing

std::string FormatDouble(double v) {
    // to_chars without a precision writes the shortest text that reads back as the same double,
    // with a point whatever the locale: 0.1 gives "0.1". The longest such text is well below 64
    // characters.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

void AppendEscaped(std::string& out, const std::string& s, bool attribute) {
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += attribute ? "&quot;" : "\""; break;
        // Parsers normalise raw white space in attributes and raw CR anywhere: keep them as references.
        case '\t': out += attribute ? "&#9;" : "\t"; break;
        case '\n': out += attribute ? "&#10;" : "\n"; break;
        case '\r': out += "&#13;"; break;
        default: out += c;
        }
    }
}

void AppendStringContent(std::string& out, const std::string& s) {
    // An empty string leaves the element without content, not even an empty CDATA section.
    if (s.empty()) return;
    if (s.find('\r') != std::string::npos) {
        // CDATA cannot carry a CR through a parser's line-end normalisation.
        AppendEscaped(out, s, false);
        return;
    }
    out += "<![CDATA[";
    size_t pos = 0;
    for (;;) {
        // For a]]>b the first section takes "a]]" and the next starts at ">b", giving
        // <![CDATA[a]]]]><![CDATA[>b]]>. Neither section then holds the terminator, and a parser
        // joins the two back to a]]>b.
        const size_t end = s.find("]]>", pos);
        if (end == std::string::npos) {
            out.append(s, pos, std::string::npos);
            break;
        }
        // Split the terminator across two CDATA sections.
        out.append(s, pos, end + 2 - pos);
        out += "]]><![CDATA[";
        pos = end + 2;
    }
    out += "]]>";
}

// Appends one element and, by recursion, its subtree. Containers write their own indented end tag
// and return; value elements break out of the switch to the shared end tag, which follows the
// value directly so that no white space enters it.
void WriteNode(std::string& out, const NodeImpl& n, const std::string& name, int depth, const std::string& rootAttrs) {
    const std::string indent(static_cast<size_t>(depth) * 2, ' ');
    out += indent + "<" + name + " type=\"" + NodeTypeName(n.type) + "\"";
    out += rootAttrs;
    switch (n.type) {
    case E57_STRUCTURE:
        out += ">\n";
        for (const auto& c : n.children) WriteNode(out, *c, c->elementName, depth + 1, "");
        out += indent + "</" + name + ">\n";
        return;
    case E57_VECTOR:
        out += std::string(" allowHeterogeneousChildren=\"") + (n.allowHeteroChildren ? "1" : "0") + "\">\n";
        // The index names of the children are not written: their order carries them, and the
        // reader numbers them again from "0".
        for (const auto& c : n.children) WriteNode(out, *c, "vectorChild", depth + 1, "");
        out += indent + "</" + name + ">\n";
        return;
    case E57_COMPRESSED_VECTOR:
        // The tree holds logical offsets while the XML states physical ones, so the offset is
        // converted here and converted back on reading.
        out += " fileOffset=\"" + std::to_string(format::LogicalToPhysical(n.sectionLogicalOffset)) +
               "\" recordCount=\"" + std::to_string(n.recordCount) + "\">\n";
        // Both pointers are dereferenced unchecked: a CompressedVector must have its prototype and
        // codecs by the time it is written.
        WriteNode(out, *n.prototype, "prototype", depth + 1, "");
        WriteNode(out, *n.codecs, "codecs", depth + 1, "");
        out += indent + "</" + name + ">\n";
        return;
    case E57_INTEGER:
        out += " minimum=\"" + std::to_string(n.intMin) + "\" maximum=\"" + std::to_string(n.intMax) + "\">" +
               std::to_string(n.intValue);
        break;
    case E57_SCALED_INTEGER:
        out += " minimum=\"" + std::to_string(n.intMin) + "\" maximum=\"" + std::to_string(n.intMax) + "\" scale=\"" +
               FormatDouble(n.scale) + "\" offset=\"" + FormatDouble(n.offset) + "\">" + std::to_string(n.intValue);
        break;
    case E57_FLOAT:
        if (n.precision == E57_SINGLE) out += " precision=\"single\"";
        out += " minimum=\"" + FormatDouble(n.floatMin) + "\" maximum=\"" + FormatDouble(n.floatMax) + "\">" +
               FormatDouble(n.floatValue);
        break;
    case E57_STRING:
        out += ">";
        AppendStringContent(out, n.stringValue);
        break;
    case E57_BLOB:
        // The throw leaves WriteXmlTree() without a result, so a tree with a Blob anywhere in it
        // yields no XML at all.
        E57_THROW(E57_ERROR_NOT_IMPLEMENTED, "writing Blob elements");
    }
    out += "</" + name + ">\n";
}

}  // namespace

std::string WriteXmlTree(const NodeImpl& root, const std::vector<std::pair<std::string, std::string>>& extensions) {
    std::string attrs = std::string("\n         xmlns=\"") + E57_V1_0_URI + "\"";
    for (const auto& [prefix, uri] : extensions) {
        attrs += "\n         xmlns:" + prefix + "=\"";
        // The URI sits inside a quoted attribute, so quotes, tabs and line ends must be escaped as
        // well as the markup characters.
        AppendEscaped(attrs, uri, true);
        attrs += "\"";
    }
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    WriteNode(out, root, "e57Root", 0, attrs);
    return out;
}

// ---------------------------------------------------------------- reading

namespace {

// Constant-initialised: set before any dynamic initialiser runs, including the one of the
// parser's own library that sets it.
std::atomic<XmlTreeParser> g_parser{nullptr};

}  // namespace

XmlTreeParser SetXmlTreeParser(XmlTreeParser parser) {
    // The exchange is one atomic step, so two threads setting parsers each get back the one they
    // really replaced.
    return g_parser.exchange(parser);
}

void ParseXmlTree(const std::string& xml, const std::shared_ptr<ImageFileImpl>& file, NodeImpl& root,
                  std::vector<std::pair<std::string, std::string>>& extensions, uint64_t logicalFileLength) {
    // Loaded once into a local: a parser reset to null by another thread between the test and the
    // call cannot cause a call through null.
    const XmlTreeParser parser = g_parser.load();
    if (!parser) {
        E57_THROW(E57_ERROR_XML_PARSER_INIT,
                  "E57 reading is not available in this module (it holds no XML parser; only writing)");
    }
    parser(xml, file, root, extensions, logicalFileLength);
}

}  // namespace e57
