/*
 * Turns an error code and the details of one failure into an exception that can be caught as a
 * std::runtime_error, queried for its code's text, or printed as a multi-line diagnostic. One
 * table maps codes to fixed English phrases, and the what() message, the short error string and
 * the report all draw on it, so a changed phrase shows in all three. The context and source
 * location are captured at construction, and the methods here only read them afterwards.
 */
#include "e57/E57Exception.h"

namespace e57 {

// The base class is initialised before any member, so the message is built from context while it
// is still intact, and only then is the string moved into context_. An empty context adds no
// separator; otherwise a bad prototype with context "pathName=x" reads "bad prototype in
// CompressedVectorNode: pathName=x". Null source names become empty strings, since a std::string
// must not be built from a null pointer.
E57Exception::E57Exception(ErrorCode code, std::string context, const char* srcFile, int srcLine,
                           const char* srcFunction)
    : std::runtime_error(std::string(codeText(code)) + (context.empty() ? "" : ": " + context)),
      code_(code), context_(std::move(context)), srcFile_(srcFile ? srcFile : ""), srcLine_(srcLine),
      srcFunction_(srcFunction ? srcFunction : "") {}

// Gives the code's phrase alone; what() also carries the context.
std::string E57Exception::errorStr() const { return codeText(code_); }

// The source details come from the members, while the reporting details describe the caller and
// are optional: a null or empty name drops its line.
void E57Exception::report(const char* reportingFileName, int reportingLineNumber,
                          const char* reportingFunctionName, std::ostream& os) const {
    os << "**** Got an e57 exception: " << codeText(code_) << std::endl;
    os << "  Debug info: " << std::endl;
    os << "    context: " << context_ << std::endl;
    os << "    sourceFunctionName: " << srcFunction_ << std::endl;
    if (reportingFunctionName && *reportingFunctionName) {
        os << "    reportingFunctionName: " << reportingFunctionName << std::endl;
    }
    // Written even when the source file name is empty, so the line number is still shown.
    os << "    sourceFileName:" << srcFile_ << " sourceLineNumber: " << srcLine_ << std::endl;
    // The reporting line number depends on the file name: without a name it is not printed either.
    if (reportingFileName && *reportingFileName) {
        os << "    reportingFileName:" << reportingFileName << " reportingLineNumber: " << reportingLineNumber
           << std::endl;
    }
}

// Returns string literals, so the pointer stays valid for the whole run and must not be freed. The
// result is never null, which the constructor relies on when it makes a std::string from it.
const char* E57Exception::codeText(ErrorCode code) {
    // There is no default label, so a compiler that checks enum switches can point out an
    // enumerator without a phrase.
    switch (code) {
    case E57_SUCCESS: return "operation was successful";
    case E57_ERROR_BAD_CV_HEADER: return "a CompressedVector binary header was bad";
    case E57_ERROR_BAD_CV_PACKET: return "a CompressedVector binary packet was bad";
    case E57_ERROR_CHILD_INDEX_OUT_OF_BOUNDS: return "a numerical index identifying a child was out of bounds";
    case E57_ERROR_SET_TWICE: return "attempted to set an existing child element to a new value";
    case E57_ERROR_HOMOGENEOUS_VIOLATION: return "attempted to add an E57 Element that would have made the children of a homogeneous Vector have different types";
    case E57_ERROR_VALUE_NOT_REPRESENTABLE: return "a value could not be represented in the requested type";
    case E57_ERROR_SCALED_VALUE_NOT_REPRESENTABLE: return "after scaling the result could not be represented in the requested type";
    case E57_ERROR_REAL64_TOO_LARGE: return "a 64 bit IEEE float was too large to store in a 32 bit IEEE float";
    case E57_ERROR_EXPECTING_NUMERIC: return "expecting numeric representation in user's buffer, found ustring";
    case E57_ERROR_EXPECTING_USTRING: return "expecting string representation in user's buffer, found numeric";
    case E57_ERROR_INTERNAL: return "an unrecoverable inconsistent internal state was detected";
    case E57_ERROR_BAD_XML_FORMAT: return "E57 primitive not encoded in XML correctly";
    case E57_ERROR_XML_PARSER: return "XML not well formed";
    case E57_ERROR_BAD_API_ARGUMENT: return "bad API function argument provided by user";
    case E57_ERROR_FILE_IS_READ_ONLY: return "can't modify read only file";
    case E57_ERROR_BAD_CHECKSUM: return "checksum mismatch, file is corrupted";
    case E57_ERROR_OPEN_FAILED: return "open() failed";
    case E57_ERROR_CLOSE_FAILED: return "close() failed";
    case E57_ERROR_READ_FAILED: return "read() failed";
    case E57_ERROR_WRITE_FAILED: return "write() failed";
    case E57_ERROR_LSEEK_FAILED: return "lseek() failed";
    // BindBuffers also raises this for a buffer whose path is not a field of the prototype.
    case E57_ERROR_PATH_UNDEFINED: return "E57 element path well formed but not defined";
    case E57_ERROR_BAD_BUFFER: return "bad SourceDestBuffer";
    case E57_ERROR_NO_BUFFER_FOR_ELEMENT: return "no buffer specified for an element in CompressedVectorNode during write";
    case E57_ERROR_BUFFER_SIZE_MISMATCH: return "SourceDestBuffers not all same size";
    // BindBuffers strips one leading '/' before comparing, so "/x" and "x" count as duplicates.
    case E57_ERROR_BUFFER_DUPLICATE_PATHNAME: return "duplicate pathname in CompressedVectorNode read/write";
    case E57_ERROR_BAD_FILE_SIGNATURE: return "file signature not \"ASTM-E57\"";
    case E57_ERROR_UNKNOWN_FILE_VERSION: return "incompatible file version";
    case E57_ERROR_BAD_FILE_LENGTH: return "size in file header not same as actual";
    case E57_ERROR_XML_PARSER_INIT: return "XML parser failed to initialize";
    case E57_ERROR_DUPLICATE_NAMESPACE_PREFIX: return "namespace prefix already defined";
    case E57_ERROR_DUPLICATE_NAMESPACE_URI: return "namespace URI already defined";
    case E57_ERROR_BAD_PROTOTYPE: return "bad prototype in CompressedVectorNode";
    case E57_ERROR_BAD_CODECS: return "bad codecs in CompressedVectorNode";
    case E57_ERROR_VALUE_OUT_OF_BOUNDS: return "element value out of min/max bounds";
    case E57_ERROR_CONVERSION_REQUIRED: return "conversion required to assign element value, but not requested";
    case E57_ERROR_BAD_PATH_NAME: return "E57 path name is not well formed";
    case E57_ERROR_NOT_IMPLEMENTED: return "functionality not implemented";
    case E57_ERROR_BAD_NODE_DOWNCAST: return "bad downcast from abstract Node to specific node type";
    case E57_ERROR_WRITER_NOT_OPEN: return "CompressedVectorWriter is no longer open";
    case E57_ERROR_READER_NOT_OPEN: return "CompressedVectorReader is no longer open";
    case E57_ERROR_NODE_UNATTACHED: return "node is not yet attached to tree of ImageFile";
    case E57_ERROR_ALREADY_HAS_PARENT: return "node already has a parent";
    // The phrase speaks of nodes, but BindBuffers uses the code for a buffer that belongs to
    // another file.
    case E57_ERROR_DIFFERENT_DEST_IMAGEFILE: return "nodes were constructed with different destImageFiles";
    case E57_ERROR_IMAGEFILE_NOT_OPEN: return "destination ImageFile is no longer open";
    case E57_ERROR_BUFFERS_NOT_COMPATIBLE: return "SourceDestBuffers not compatible with previously given ones";
    case E57_ERROR_TOO_MANY_WRITERS: return "too many open CompressedVectorWriters of an ImageFile";
    case E57_ERROR_TOO_MANY_READERS: return "too many open CompressedVectorReaders of an ImageFile";
    case E57_ERROR_BAD_CONFIGURATION: return "bad configuration string";
    case E57_ERROR_INVARIANCE_VIOLATION: return "class invariance constraint violation in debug mode";
    case E57_ERROR_WRITER_OPEN: return "a CompressedVectorWriter of the ImageFile is still open";
    case E57_ERROR_ALREADY_WRITTEN: return "the CompressedVectorNode already holds data";
    }
    // Reached by a value that matches no case, such as an integer cast to ErrorCode.
    return "unknown error code";
}

}  // namespace e57
