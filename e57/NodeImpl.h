#pragma once
// Internal state of one element of the tree. The public node classes are handles sharing it.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "e57/E57Types.h"

namespace e57 {

class ImageFileImpl;

struct NodeImpl : std::enable_shared_from_this<NodeImpl> {
    NodeImpl(NodeType t, const std::shared_ptr<ImageFileImpl>& file);

    NodeType type;
    std::weak_ptr<ImageFileImpl> imf;
    const ImageFileImpl* imfId;  // identity only, never dereferenced
    NodeImpl* parent = nullptr;  // parents own their children, so a raw back pointer suffices
    bool isRoot = false;
    std::string elementName;

    // Structure and Vector: children in insertion order (a Vector's are named "0", "1", ...).
    std::vector<std::shared_ptr<NodeImpl>> children;
    std::unordered_map<std::string, size_t> childIndex;  // Structure only
    bool allowHeteroChildren = false;

    // CompressedVector
    std::shared_ptr<NodeImpl> prototype;
    std::shared_ptr<NodeImpl> codecs;
    uint64_t recordCount = 0;
    uint64_t sectionLogicalOffset = 0;
    bool hasSection = false;  // binary section written (writer) or named by the XML (reader)

    // Integer / ScaledInteger
    int64_t intValue = 0;
    int64_t intMin = INT64_MIN;
    int64_t intMax = INT64_MAX;
    double scale = 1.0;
    double offset = 0.0;

    // Float
    double floatValue = 0.0;
    FloatPrecision precision = E57_DOUBLE;
    double floatMin = -DBL_MAX;
    double floatMax = DBL_MAX;

    // String
    std::string stringValue;

    // Blob
    uint64_t blobLength = 0;

    NodeImpl* topmost();
    bool isAttached() const;
    std::string pathName() const;
    // Child lookup by one element name; null when absent.
    std::shared_ptr<NodeImpl> child(const std::string& name) const;
    void addChild(const std::shared_ptr<NodeImpl>& node, const std::string& name);
    // Follows a relative or absolute path; null when an element is missing. Throws on bad syntax.
    std::shared_ptr<NodeImpl> lookup(const std::string& path);
    std::shared_ptr<ImageFileImpl> file(bool forWrite) const;
};

// Element names are XML names, optionally with one "prefix:" in front.
bool IsValidElementName(const std::string& name);
bool IsValidPrefix(const std::string& prefix);
// Terminal fields of a prototype in file order (depth first), with their paths relative to it.
void CollectFields(const std::shared_ptr<NodeImpl>& node, const std::string& path,
                   std::vector<std::pair<std::string, std::shared_ptr<NodeImpl>>>& out);
const char* NodeTypeName(NodeType type);

}  // namespace e57

namespace e57 {
class ImageFile;
// A new unattached element of an open file.
std::shared_ptr<NodeImpl> MakeNode(NodeType type, const ImageFile& imf);
// Checks that child may become a child of parent (same file, no parent yet, writable, no cycle).
void CheckAdoptable(NodeImpl& parent, const std::shared_ptr<NodeImpl>& child);
}  // namespace e57
