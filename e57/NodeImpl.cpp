/*
 * Holds the element tree: how nodes are created, linked, found by path and named. A node starts
 * out detached from MakeNode(); CheckAdoptable() tests whether a parent may take it, and
 * addChild() then makes the link without checks of its own. Children are owned through shared
 * pointers, while the way up is a plain pointer and the way to the file a weak one, so no
 * ownership cycle arises. The name rules here serve paths, element names and extension prefixes
 * alike.
 */
#include "e57/NodeImpl.h"

#include <algorithm>
#include <charconv>

#include "e57/E57Exception.h"
#include "e57/ImageFileImpl.h"

namespace e57 {

NodeImpl::NodeImpl(NodeType t, const std::shared_ptr<ImageFileImpl>& file)
    : type(t), imf(file), imfId(file.get()) {}

NodeImpl* NodeImpl::topmost() {
    NodeImpl* n = this;
    while (n->parent) n = n->parent;
    return n;
}

// A tree counts as attached only when its top is the file's root; a detached structure with
// children is not.
bool NodeImpl::isAttached() const {
    const NodeImpl* n = this;
    while (n->parent) n = n->parent;
    return n->isRoot;
}

std::string NodeImpl::pathName() const {
    if (isRoot) return "/";
    std::vector<const NodeImpl*> chain;
    for (const NodeImpl* n = this; n && !n->isRoot; n = n->parent) chain.push_back(n);
    std::string path;
    // The chain stops below the root, so its last entry has a parent only in an attached tree.
    // Such a path starts with a slash, a detached one does not.
    const bool absolute = chain.back()->parent != nullptr;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!path.empty() || absolute) path += '/';
        path += (*it)->elementName;
    }
    return path;
}

std::shared_ptr<NodeImpl> NodeImpl::child(const std::string& name) const {
    if (type == E57_STRUCTURE) {
        auto it = childIndex.find(name);
        return it == childIndex.end() ? nullptr : children[it->second];
    }
    if (type == E57_VECTOR) {
        uint64_t index = 0;
        auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), index);
        // Accepts the name only if it is a number to its last character. \"2x\", \"-1\" and a
        // number too big for 64 bits find no child and do not throw.
        if (ec != std::errc() || p != name.data() + name.size() || name.empty()) return nullptr;
        return index < children.size() ? children[static_cast<size_t>(index)] : nullptr;
    }
    if (type == E57_COMPRESSED_VECTOR) {
        if (name == "prototype") return prototype;
        if (name == "codecs") return codecs;
    }
    return nullptr;
}

void NodeImpl::addChild(const std::shared_ptr<NodeImpl>& node, const std::string& name) {
    node->parent = this;
    node->elementName = name;
    // Must run before the push, while the size is still the new child's position. emplace() keeps
    // an existing entry, so a duplicate name would leave the later child out of reach by name.
    if (type == E57_STRUCTURE) childIndex.emplace(name, children.size());
    children.push_back(node);
}

std::shared_ptr<NodeImpl> NodeImpl::lookup(const std::string& path) {
    if (path.empty()) E57_THROW(E57_ERROR_BAD_PATH_NAME, "pathName is empty");
    // Check the whole path before walking it, so a malformed path is refused even when an
    // early element is missing.
    std::vector<std::string> names;
    size_t pos = path[0] == '/' ? 1 : 0;
    while (pos < path.size()) {
        const size_t slash = path.find('/', pos);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        std::string name = path.substr(pos, end - pos);
        // Vector children are addressed by number, and a valid element name cannot begin with a
        // digit, so the two forms never clash.
        const bool isIndex = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (name.empty() || (!isIndex && !IsValidElementName(name))) E57_THROW(E57_ERROR_BAD_PATH_NAME, "pathName=" + path);
        names.push_back(std::move(name));
        if (slash == std::string::npos) break;
        pos = slash + 1;
        // Refuses a trailing slash: \"a/\" would otherwise end the loop as if it were \"a\".
        if (pos == path.size()) E57_THROW(E57_ERROR_BAD_PATH_NAME, "pathName=" + path);
    }
    // A leading slash starts at the top of the tree this node is in, even if that tree is not
    // attached to a file.
    NodeImpl* raw = path[0] == '/' ? topmost() : this;
    std::shared_ptr<NodeImpl> current;
    for (const auto& name : names) {
        current = raw->child(name);
        if (!current) return nullptr;
        raw = current.get();
    }
    return current;  // "/" alone names no child: null
}

// The returned pointer keeps the file object alive while the caller works with it.
std::shared_ptr<ImageFileImpl> NodeImpl::file(bool forWrite) const {
    auto f = imf.lock();
    if (!f || !f->isOpen()) E57_THROW(E57_ERROR_IMAGEFILE_NOT_OPEN, "node " + pathName());
    if (forWrite && !f->isWritable()) E57_THROW(E57_ERROR_FILE_IS_READ_ONLY, "fileName=" + f->fileName());
    return f;
}

namespace {

// Bytes from 0x80 up are accepted whole, so UTF-8 names pass without being decoded. The parameter
// must be unsigned, since a signed char would never reach 0x80.
bool IsNameStart(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80; }
bool IsNameChar(unsigned char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

bool IsNcName(const std::string& s, size_t begin, size_t end) {
    if (begin >= end || !IsNameStart(static_cast<unsigned char>(s[begin]))) return false;
    for (size_t i = begin + 1; i < end; ++i) {
        if (!IsNameChar(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

}  // namespace

bool IsValidPrefix(const std::string& prefix) { return IsNcName(prefix, 0, prefix.size()); }

bool IsValidElementName(const std::string& name) {
    const size_t colon = name.find(':');
    if (colon == std::string::npos) return IsNcName(name, 0, name.size());
    // Neither half may hold a colon, so \"a:b:c\", \":a\" and \"a:\" all fail.
    return IsNcName(name, 0, colon) && IsNcName(name, colon + 1, name.size());
}

// Walks the prototype depth first and appends its leaf fields in child order. A structure holding
// x and a structure pose with w gives \"x\" and \"pose/w\"; a prototype that is itself a leaf gets
// an empty path.
void CollectFields(const std::shared_ptr<NodeImpl>& node, const std::string& path,
                   std::vector<std::pair<std::string, std::shared_ptr<NodeImpl>>>& out) {
    switch (node->type) {
    case E57_STRUCTURE:
    case E57_VECTOR:
        for (const auto& c : node->children) {
            CollectFields(c, path.empty() ? c->elementName : path + "/" + c->elementName, out);
        }
        break;
    case E57_INTEGER:
    case E57_SCALED_INTEGER:
    case E57_FLOAT:
    case E57_STRING:
        out.emplace_back(path, node);
        break;
    default:
        E57_THROW(E57_ERROR_BAD_PROTOTYPE, std::string("a prototype may not hold a ") + NodeTypeName(node->type) +
                                               " (" + (path.empty() ? "prototype" : path) + ")");
    }
}

const char* NodeTypeName(NodeType type) {
    switch (type) {
    case E57_STRUCTURE: return "Structure";
    case E57_VECTOR: return "Vector";
    case E57_COMPRESSED_VECTOR: return "CompressedVector";
    case E57_INTEGER: return "Integer";
    case E57_SCALED_INTEGER: return "ScaledInteger";
    case E57_FLOAT: return "Float";
    case E57_STRING: return "String";
    case E57_BLOB: return "Blob";
    }
    return "?";
}

}  // namespace e57

#include "e57/ImageFile.h"

namespace e57 {

// The typed constructors call this first, so a closed file is reported before a bad value.
std::shared_ptr<NodeImpl> MakeNode(NodeType type, const ImageFile& imf) {
    const auto& f = imf.impl();
    if (!f || !f->isOpen()) E57_THROW(E57_ERROR_IMAGEFILE_NOT_OPEN, f ? "fileName=" + f->fileName() : "no file");
    return std::make_shared<NodeImpl>(type, f);
}

void CheckAdoptable(NodeImpl& parent, const std::shared_ptr<NodeImpl>& child) {
    // Called for its checks alone: it throws if the file is closed or read-only.
    parent.file(true);
    if (child->imfId != parent.imfId) {
        E57_THROW(E57_ERROR_DIFFERENT_DEST_IMAGEFILE, "parent " + parent.pathName() + " and child belong to different files");
    }
    if (child->parent || child->isRoot) E57_THROW(E57_ERROR_ALREADY_HAS_PARENT, "node " + child->pathName());
    // The child has no parent at this point, so a cycle is possible only if it is the top of the
    // parent's own tree. This also covers a node added to itself.
    if (parent.topmost() == child.get()) E57_THROW(E57_ERROR_BAD_API_ARGUMENT, "a node cannot become its own descendant");
    // The layout of a compressed vector's records is fixed once the vector exists.
    for (const NodeImpl* n = &parent; n; n = n->parent) {
        // Looks at the parent of each node on the way up, so additions at any depth below the
        // prototype or codecs are refused.
        if (n->parent && n->parent->type == E57_COMPRESSED_VECTOR) {
            E57_THROW(E57_ERROR_BAD_API_ARGUMENT, "the prototype and codecs of a CompressedVector cannot change");
        }
    }
}

}  // namespace e57
