/*
 * Parses the XML section with Xerces-C and builds the node tree from its SAX events. TreeBuilder
 * keeps a stack of open elements: a start tag checks the element and creates its node from the
 * attributes, text gathers in the top frame, and the end tag converts that text and hangs the node
 * on its parent. Errors found in the handlers are thrown straight through the running parser to
 * ParseXmlTreeWithXerces(), which lets E57 exceptions pass and turns others into them. A static
 * initialiser sets that function as the parser for ParseXmlTree().
 */
#include "e57/XmlTreeParser.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax2/Attributes.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "e57/E57Exception.h"
#include "e57/E57Format.h"
#include "e57/ImageFileImpl.h"
#include "utils/NumberText.h"

namespace e57 {
namespace {

using xercesc::Attributes;
using xercesc::XMLPlatformUtils;

// Null or zero-length input gives an empty string. The transcoder object owns the converted bytes,
// so they are copied out before it goes out of scope.
std::string ToUtf8(const XMLCh* s, XMLSize_t len) {
    if (!s || len == 0) return {};
    xercesc::TranscodeToStr t(s, len, "UTF-8");
    return std::string(reinterpret_cast<const char*>(t.str()), t.length());
}
std::string ToUtf8(const XMLCh* s) { return s ? ToUtf8(s, xercesc::XMLString::stringLen(s)) : std::string(); }

// Strips the four white space characters of XML, independent of locale. The result is a view into
// the caller's text, which must outlive it.
std::string_view Trim(std::string_view s) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// from_chars takes neither leading white space nor a plus sign, so both are removed first: " +42 "
// gives 42. Empty text, a value beyond 64 bits and leftover characters all throw; "4.0" fails
// because reading stops at the point.
int64_t ParseInt(std::string_view text, const std::string& what) {
    text = Trim(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || p != text.data() + text.size()) {
        E57_THROW(E57_ERROR_BAD_XML_FORMAT, what + ": \"" + std::string(text) + "\" is not an integer");
    }
    return v;
}

// No sign is accepted here: both "-1" and "+1" throw, so a negative offset or count cannot wrap
// round to a huge one.
uint64_t ParseUInt(std::string_view text, const std::string& what) {
    text = Trim(text);
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || p != text.data() + text.size()) {
        E57_THROW(E57_ERROR_BAD_XML_FORMAT, what + ": \"" + std::string(text) + "\" is not an unsigned integer");
    }
    return v;
}

double ParseDouble(std::string_view text, const std::string& what) {
    text = Trim(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The end test matters: "1e999" is a whole number out of range and is handled here, while
    // "1e999x" has a leftover character and goes on to the throw below.
    if (ec == std::errc::result_out_of_range && p == text.data() + text.size()) {
        // Under- or overflow: take the nearest representable value, as strtod would in the C
        // locale (strtod itself would follow the user's locale in a Qt program).
        numtext::ReadDouble(text, v);
        return v;
    }
    if (text.empty() || ec != std::errc() || p != text.data() + text.size()) {
        E57_THROW(E57_ERROR_BAD_XML_FORMAT, what + ": \"" + std::string(text) + "\" is not a number");
    }
    return v;
}

// Counts open elements with the root included, so the 201st nested start tag throws. It also
// bounds the depth of later recursive walks over the tree, such as the one that writes it.
constexpr size_t kMaxDepth = 200;

// Serves a single parse: the stack and the flags are not reset for another document. A node joins
// the tree at its end tag, so children are complete before their parent is, and siblings are added
// in document order.
class TreeBuilder : public xercesc::DefaultHandler {
public:
    TreeBuilder(const std::shared_ptr<ImageFileImpl>& file, NodeImpl& root,
                std::vector<std::pair<std::string, std::string>>& extensions, uint64_t logicalFileLength)
        : file_(file), root_(root), extensions_(extensions), logicalFileLength_(logicalFileLength) {}

    bool sawRoot() const { return sawRoot_; }

    void startPrefixMapping(const XMLCh* prefix, const XMLCh* uri) override {
        // SAX reports the prefixes of an element before its start tag, so an empty stack means
        // that these belong to the root.
        if (!stack_.empty()) return;  // only the root's declarations name extensions
        const std::string p = ToUtf8(prefix);
        // An empty prefix is the default namespace, which names no extension.
        if (p.empty()) return;
        const std::string u = ToUtf8(uri);
        for (const auto& e : extensions_) {
            // The search covers whatever the list held before the parse too, so a prefix already
            // present from the caller also counts as a duplicate.
            if (e.first == p) E57_THROW(E57_ERROR_DUPLICATE_NAMESPACE_PREFIX, "prefix=" + p);
        }
        extensions_.emplace_back(p, u);
    }

    void startElement(const XMLCh*, const XMLCh*, const XMLCh* qname, const Attributes& attrs) override {
        const std::string name = ToUtf8(qname);
        if (stack_.size() >= kMaxDepth) E57_THROW(E57_ERROR_BAD_XML_FORMAT, "elements nested deeper than 200 levels");
        // XML attributes may come in any order, and the type decides how the others are read, so
        // it is found in a pass of its own.
        std::string typeText;
        for (XMLSize_t i = 0; i < attrs.getLength(); ++i) {
            if (ToUtf8(attrs.getQName(i)) == "type") typeText = ToUtf8(attrs.getValue(i));
        }
        const NodeType type = ParseType(typeText, name);
        std::shared_ptr<NodeImpl> node;
        if (stack_.empty()) {
            // The root is held to both its name and its type, and sawRoot_ refuses a second one.
            if (sawRoot_ || name != "e57Root" || type != E57_STRUCTURE) {
                E57_THROW(E57_ERROR_BAD_XML_FORMAT, "the root element must be <e57Root type=\"Structure\">, found <" + name + ">");
            }
            sawRoot_ = true;
            // The root node belongs to the caller, so its frame has a raw pointer and no shared
            // one. The return skips the attribute loop below.
            stack_.push_back(Frame{nullptr, &root_, {}, name});
            return;
        }
        NodeImpl* parent = stack_.back().raw;
        // The parent's type decides which child names are allowed. Value elements and Blobs fall
        // to the default case and may hold no elements.
        switch (parent->type) {
        case E57_STRUCTURE:
            if (!IsValidElementName(name)) E57_THROW(E57_ERROR_BAD_XML_FORMAT, "bad element name <" + name + ">");
            break;
        case E57_VECTOR:
            if (name != "vectorChild") E57_THROW(E57_ERROR_BAD_XML_FORMAT, "a Vector holds <" + name + ">, expected <vectorChild>");
            break;
        case E57_COMPRESSED_VECTOR:
            if (name != "prototype" && name != "codecs") {
                E57_THROW(E57_ERROR_BAD_XML_FORMAT, "a CompressedVector holds <" + name + ">");
            }
            break;
        default:
            E57_THROW(E57_ERROR_BAD_XML_FORMAT, std::string("a ") + NodeTypeName(parent->type) + " element holds <" + name + ">");
        }
        node = std::make_shared<NodeImpl>(type, file_);
        const std::string where = "<" + name + ">";
        for (XMLSize_t i = 0; i < attrs.getLength(); ++i) {
            const std::string an = ToUtf8(attrs.getQName(i));
            // The type has been handled already, and rfind at position 0 is a prefix test that
            // skips "xmlns" and "xmlns:ext" alike. Attributes not matched below are ignored.
            if (an == "type" || an.rfind("xmlns", 0) == 0) continue;
            const std::string av = ToUtf8(attrs.getValue(i));
            const std::string what = where + " attribute " + an;
            if (type == E57_INTEGER || type == E57_SCALED_INTEGER) {
                if (an == "minimum") node->intMin = ParseInt(av, what);
                else if (an == "maximum") node->intMax = ParseInt(av, what);
                else if (type == E57_SCALED_INTEGER && an == "scale") node->scale = ParseDouble(av, what);
                else if (type == E57_SCALED_INTEGER && an == "offset") node->offset = ParseDouble(av, what);
            } else if (type == E57_FLOAT) {
                if (an == "precision") {
                    if (av == "single") node->precision = E57_SINGLE;
                    else if (av == "double") node->precision = E57_DOUBLE;
                    else E57_THROW(E57_ERROR_BAD_XML_FORMAT, what + ": \"" + av + "\"");
                } else if (an == "minimum") {
                    // Noted in a flag because the default for a missing bound depends on the
                    // precision, which may come later in the attribute list.
                    floatMinSet_ = true;
                    node->floatMin = ParseDouble(av, what);
                } else if (an == "maximum") {
                    floatMaxSet_ = true;
                    node->floatMax = ParseDouble(av, what);
                }
            } else if (type == E57_VECTOR) {
                if (an == "allowHeterogeneousChildren") node->allowHeteroChildren = ParseInt(av, what) != 0;
            } else if (type == E57_COMPRESSED_VECTOR || type == E57_BLOB) {
                if (an == "fileOffset") {
                    const uint64_t phys = ParseUInt(av, what);
                    const uint64_t logical = format::PhysicalToLogical(phys);
                    // The logical offset counts only if the physical one is valid, hence the order
                    // of the two tests. An offset equal to the file length is refused too, as no
                    // byte lies there.
                    if (!format::IsValidPhysical(phys) || logical >= logicalFileLength_) {
                        E57_THROW(E57_ERROR_BAD_XML_FORMAT, what + "=" + av + " lies outside the file");
                    }
                    // The first 48 bytes are the file header: no section starts there.
                    if (logical < format::kFileHeaderSize) {
                        E57_THROW(E57_ERROR_BAD_XML_FORMAT, what + "=" + av + " lies inside the file header");
                    }
                    node->sectionLogicalOffset = logical;
                    // Recorded so that the check after the loop can tell a missing fileOffset from
                    // a given one.
                    node->hasSection = true;
                } else if (an == "recordCount") {
                    node->recordCount = ParseUInt(av, what);
                } else if (an == "length") {
                    node->blobLength = ParseUInt(av, what);
                }
            }
        }
        if (type == E57_FLOAT) {
            // Bounds left out default to the range of the precision.
            const double lim = node->precision == E57_SINGLE ? FLT_MAX : DBL_MAX;
            // With precision "single" and no minimum this gives -FLT_MAX. A bound that was given
            // is kept as read.
            if (!floatMinSet_) node->floatMin = -lim;
            if (!floatMaxSet_) node->floatMax = lim;
            // The flags are members shared by all elements, so they must be cleared or the next
            // Float would miss its defaults.
            floatMinSet_ = floatMaxSet_ = false;
        }
        // Equal bounds are allowed and describe a constant. This waits until the loop has ended,
        // when both bounds are known.
        if ((type == E57_INTEGER || type == E57_SCALED_INTEGER) && node->intMin > node->intMax) {
            E57_THROW(E57_ERROR_BAD_XML_FORMAT, where + " has minimum > maximum");
        }
        // An empty section may leave out its offset: recordCount 0 without fileOffset passes,
        // recordCount 5 without it throws.
        if ((type == E57_COMPRESSED_VECTOR || type == E57_BLOB) && !node->hasSection &&
            (type == E57_BLOB ? node->blobLength : node->recordCount) > 0) {
            E57_THROW(E57_ERROR_BAD_XML_FORMAT, where + " holds data but has no fileOffset");
        }
        // The frame shares ownership of the node, which keeps it alive until the end tag attaches
        // it.
        stack_.push_back(Frame{node, node.get(), {}, name});
    }

    // A parser may deliver one run of text in several calls, "12" and then "34", so the pieces are
    // appended and converted at the end tag. Text in other elements, such as the indentation
    // between children, is dropped.
    void characters(const XMLCh* chars, const XMLSize_t length) override {
        if (stack_.empty()) return;
        Frame& f = stack_.back();
        const NodeType t = f.raw->type;
        if (t == E57_STRING || t == E57_INTEGER || t == E57_SCALED_INTEGER || t == E57_FLOAT) {
            f.text += ToUtf8(chars, length);
        }
    }

    void endElement(const XMLCh*, const XMLCh*, const XMLCh*) override {
        // Moved out before the pop, which would destroy the frame; after it the top of the stack
        // is the parent.
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        NodeImpl& n = *f.raw;
        const std::string where = "<" + f.name + ">";
        switch (n.type) {
        case E57_INTEGER:
        case E57_SCALED_INTEGER:
            // An empty element stands for 0, which must still lie within the bounds: with minimum
            // 5 and maximum 9 it throws.
            n.intValue = Trim(f.text).empty() ? 0 : ParseInt(f.text, where);
            if (n.intValue < n.intMin || n.intValue > n.intMax) {
                E57_THROW(E57_ERROR_VALUE_OUT_OF_BOUNDS, where + " value " + std::to_string(n.intValue) + " outside [" +
                                                             std::to_string(n.intMin) + ", " + std::to_string(n.intMax) + "]");
            }
            break;
        case E57_FLOAT: n.floatValue = Trim(f.text).empty() ? 0.0 : ParseDouble(f.text, where); break;
        // Taken untrimmed, since white space is part of a string's value.
        case E57_STRING: n.stringValue = std::move(f.text); break;
        case E57_COMPRESSED_VECTOR:
            if (!n.prototype) E57_THROW(E57_ERROR_BAD_XML_FORMAT, where + " has no <prototype>");
            // Missing codecs become an empty Vector, so a CompressedVector that was read has both
            // pointers set, as WriteNode() needs. The parent link and name are set by hand because
            // this node has no end tag of its own.
            if (!n.codecs) {
                n.codecs = std::make_shared<NodeImpl>(E57_VECTOR, file_);
                n.codecs->allowHeteroChildren = true;
                n.codecs->parent = &n;
                n.codecs->elementName = "codecs";
            }
            break;
        default: break;
        }
        // The root has no parent to join, and its frame's shared pointer is null.
        if (stack_.empty()) return;  // the root
        NodeImpl& parent = *stack_.back().raw;
        if (parent.type == E57_STRUCTURE) {
            // Tested before addChild(), so that a repeated name ends the read and does not reach
            // the name index.
            if (parent.childIndex.count(f.name)) E57_THROW(E57_ERROR_BAD_XML_FORMAT, "element " + where + " appears twice");
            parent.addChild(f.node, f.name);
        } else if (parent.type == E57_VECTOR) {
            parent.addChild(f.node, std::to_string(parent.children.size()));
        } else {  // CompressedVector
            // The start tag let through two names under a CompressedVector, so a name other than
            // "prototype" is "codecs" here.
            auto& slot = f.name == "prototype" ? parent.prototype : parent.codecs;
            if (slot) E57_THROW(E57_ERROR_BAD_XML_FORMAT, "element " + where + " appears twice");
            if (f.name == "codecs" && n.type != E57_VECTOR) E57_THROW(E57_ERROR_BAD_XML_FORMAT, "<codecs> is not a Vector");
            slot = f.node;
            // These two parts are held in fields of their own and not in the children list, so the
            // links that they need are set here without addChild().
            n.parent = &parent;
            n.elementName = f.name;
        }
    }

    // Files never carry a DTD; refusing it closes the door on entity expansion attacks.
    void startDTD(const XMLCh*, const XMLCh*, const XMLCh*) override {
        E57_THROW(E57_ERROR_BAD_XML_FORMAT, "a DOCTYPE declaration is not allowed in an E57 file");
    }

    void warning(const xercesc::SAXParseException&) override {}
    // Errors that the parser could recover from end the read just as fatal ones do; warnings are
    // ignored.
    void error(const xercesc::SAXParseException& e) override { fail(e); }
    void fatalError(const xercesc::SAXParseException& e) override { fail(e); }

private:
    // One open element. raw is set for each frame, while node is null for the root; text gathers
    // the content of value elements, and name serves both the attachment to the parent and the
    // error messages.
    struct Frame {
        std::shared_ptr<NodeImpl> node;
        NodeImpl* raw;
        std::string text;
        std::string name;
    };

    [[noreturn]] static void fail(const xercesc::SAXParseException& e) {
        E57_THROW(E57_ERROR_XML_PARSER, "line " + std::to_string(e.getLineNumber()) + " column " +
                                            std::to_string(e.getColumnNumber()) + ": " + ToUtf8(e.getMessage()));
    }

    // The match is exact and case-sensitive. An element without a type attribute arrives with
    // empty text and throws.
    static NodeType ParseType(const std::string& t, const std::string& element) {
        if (t == "Structure") return E57_STRUCTURE;
        if (t == "Vector") return E57_VECTOR;
        if (t == "CompressedVector") return E57_COMPRESSED_VECTOR;
        if (t == "Integer") return E57_INTEGER;
        if (t == "ScaledInteger") return E57_SCALED_INTEGER;
        if (t == "Float") return E57_FLOAT;
        if (t == "String") return E57_STRING;
        if (t == "Blob") return E57_BLOB;
        E57_THROW(E57_ERROR_BAD_XML_FORMAT, "element <" + element + "> has type \"" + t + "\"");
    }

    std::shared_ptr<ImageFileImpl> file_;
    // This and extensions_ refer to the caller's objects and are filled during the parse, so the
    // builder must not outlive them.
    NodeImpl& root_;
    std::vector<std::pair<std::string, std::string>>& extensions_;
    uint64_t logicalFileLength_;
    std::vector<Frame> stack_;
    bool sawRoot_ = false;
    bool floatMinSet_ = false;
    bool floatMaxSet_ = false;
};

// Initialises the library once per process, even with several threads reading at the same time.
// The exception is caught inside the lambda because call_once would treat a throw as not done and
// run it again; the stored text makes later calls report the same failure.
void InitialiseXerces() {
    static std::once_flag once;
    static std::string failure;
    std::call_once(once, [] {
        try {
            XMLPlatformUtils::Initialize();
        } catch (const xercesc::XMLException& e) {
            failure = ToUtf8(e.getMessage());
            // Empty text means success below, so a failure without a message needs one.
            if (failure.empty()) failure = "initialisation failed";
        }
    });
    if (!failure.empty()) E57_THROW(E57_ERROR_XML_PARSER_INIT, failure);
}

}  // namespace

// The tree and the extension list are filled as the parse goes on, so after an exception they may
// be partly built and should be discarded.
void ParseXmlTreeWithXerces(const std::string& xml, const std::shared_ptr<ImageFileImpl>& file, NodeImpl& root,
                            std::vector<std::pair<std::string, std::string>>& extensions, uint64_t logicalFileLength) {
    InitialiseXerces();
    std::unique_ptr<xercesc::SAX2XMLReader> parser(xercesc::XMLReaderFactory::createXMLReader());
    using xercesc::XMLUni;
    parser->setFeature(XMLUni::fgSAX2CoreValidation, false);
    // Without namespace processing no prefix events arrive, and the extension list would stay
    // empty.
    parser->setFeature(XMLUni::fgSAX2CoreNameSpaces, true);
    parser->setFeature(XMLUni::fgXercesLoadExternalDTD, false);
    // The builder inherits a resolver that returns null, at which Xerces would by default open the
    // entity's address itself; this feature stops that.
    parser->setFeature(XMLUni::fgXercesDisableDefaultEntityResolution, true);
    parser->setFeature(XMLUni::fgXercesSchema, false);
    xercesc::SecurityManager security;
    security.setEntityExpansionLimit(16);
    // The parser is given the address and not a copy, so the manager must live through the parse,
    // as must the builder below.
    parser->setProperty(XMLUni::fgXercesSecurityManager, &security);
    TreeBuilder builder(file, root, extensions, logicalFileLength);
    parser->setContentHandler(&builder);
    parser->setErrorHandler(&builder);
    // startDTD() is a lexical event: without this line the refusal of a DOCTYPE would not be
    // called.
    parser->setLexicalHandler(&builder);
    parser->setDTDHandler(&builder);
    parser->setEntityResolver(&builder);
    // Reads the bytes of xml in place and does not take them over, so xml must stay unchanged
    // until parse() returns. The last argument is a label for the source.
    xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(xml.data()), xml.size(), "E57 XML section");
    try {
        parser->parse(source);
    } catch (const E57Exception&) {
        throw;
    } catch (const xercesc::SAXParseException& e) {
        E57_THROW(E57_ERROR_XML_PARSER, "line " + std::to_string(e.getLineNumber()) + ": " + ToUtf8(e.getMessage()));
    } catch (const xercesc::XMLException& e) {
        E57_THROW(E57_ERROR_XML_PARSER, ToUtf8(e.getMessage()));
    } catch (const xercesc::SAXException& e) {
        E57_THROW(E57_ERROR_XML_PARSER, ToUtf8(e.getMessage()));
    } catch (const std::bad_alloc&) {
        E57_THROW(E57_ERROR_XML_PARSER, "out of memory while parsing");
    } catch (...) {
        E57_THROW(E57_ERROR_XML_PARSER, "the XML parser failed");
    }
    // The builder's flag tells whether a root was accepted, so a parse that ends without one does
    // not pass for an empty file.
    if (!builder.sawRoot()) E57_THROW(E57_ERROR_BAD_XML_FORMAT, "the XML section holds no <e57Root>");
}

// Every program that links this library reads E57 files with it from its start; the E57 layer
// alone (the writing module) has no parser.
namespace {
// The comma expression runs the call while this constant is being initialised and then yields
// true; the parser that was set before is dropped.
const bool kRegistered = (SetXmlTreeParser(&ParseXmlTreeWithXerces), true);
}  // namespace

}  // namespace e57

// Named by the library's link option so the linker always takes this file, and with it the
// registration above, into a program that links the library.
extern "C" const bool kvd_e57xml_parser = e57::kRegistered;
