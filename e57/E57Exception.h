/*
 * Carries a failure from the place it is thrown to the caller as a numeric code, a context text
 * and a source position. Throwing code goes through E57_THROW, which fills in the position by
 * itself. A catcher can branch on errorCode(), read the context or print it all with report(). The
 * text of a code comes from a static function, so it can be had without an exception at hand.
 */
#pragma once
// The one exception type of the E57 layer. Every failure of the API (bad argument, bad file,
// checksum mismatch, I/O error) arrives as an E57Exception carrying a code and a context text.
#include <cstdint>
#include <iostream>
#include <ostream>
#include <stdexcept>
#include <string>

namespace e57 {

// The values are written out because they are part of the interface: a caller may store or compare
// the number, so add new codes at the end and do not renumber.
enum ErrorCode {
    E57_SUCCESS = 0,
    E57_ERROR_BAD_CV_HEADER = 1,
    E57_ERROR_BAD_CV_PACKET = 2,
    E57_ERROR_CHILD_INDEX_OUT_OF_BOUNDS = 3,
    E57_ERROR_SET_TWICE = 4,
    E57_ERROR_HOMOGENEOUS_VIOLATION = 5,
    E57_ERROR_VALUE_NOT_REPRESENTABLE = 6,
    E57_ERROR_SCALED_VALUE_NOT_REPRESENTABLE = 7,
    E57_ERROR_REAL64_TOO_LARGE = 8,
    E57_ERROR_EXPECTING_NUMERIC = 9,
    E57_ERROR_EXPECTING_USTRING = 10,
    E57_ERROR_INTERNAL = 11,
    E57_ERROR_BAD_XML_FORMAT = 12,
    E57_ERROR_XML_PARSER = 13,
    E57_ERROR_BAD_API_ARGUMENT = 14,
    E57_ERROR_FILE_IS_READ_ONLY = 15,
    E57_ERROR_BAD_CHECKSUM = 16,
    E57_ERROR_OPEN_FAILED = 17,
    E57_ERROR_CLOSE_FAILED = 18,
    E57_ERROR_READ_FAILED = 19,
    E57_ERROR_WRITE_FAILED = 20,
    E57_ERROR_LSEEK_FAILED = 21,
    E57_ERROR_PATH_UNDEFINED = 22,
    E57_ERROR_BAD_BUFFER = 23,
    E57_ERROR_NO_BUFFER_FOR_ELEMENT = 24,
    E57_ERROR_BUFFER_SIZE_MISMATCH = 25,
    E57_ERROR_BUFFER_DUPLICATE_PATHNAME = 26,
    E57_ERROR_BAD_FILE_SIGNATURE = 27,
    E57_ERROR_UNKNOWN_FILE_VERSION = 28,
    E57_ERROR_BAD_FILE_LENGTH = 29,
    E57_ERROR_XML_PARSER_INIT = 30,
    E57_ERROR_DUPLICATE_NAMESPACE_PREFIX = 31,
    E57_ERROR_DUPLICATE_NAMESPACE_URI = 32,
    E57_ERROR_BAD_PROTOTYPE = 33,
    E57_ERROR_BAD_CODECS = 34,
    E57_ERROR_VALUE_OUT_OF_BOUNDS = 35,
    E57_ERROR_CONVERSION_REQUIRED = 36,
    E57_ERROR_BAD_PATH_NAME = 37,
    E57_ERROR_NOT_IMPLEMENTED = 38,
    E57_ERROR_BAD_NODE_DOWNCAST = 39,
    E57_ERROR_WRITER_NOT_OPEN = 40,
    E57_ERROR_READER_NOT_OPEN = 41,
    E57_ERROR_NODE_UNATTACHED = 42,
    E57_ERROR_ALREADY_HAS_PARENT = 43,
    E57_ERROR_DIFFERENT_DEST_IMAGEFILE = 44,
    E57_ERROR_IMAGEFILE_NOT_OPEN = 45,
    E57_ERROR_BUFFERS_NOT_COMPATIBLE = 46,
    E57_ERROR_TOO_MANY_WRITERS = 47,
    E57_ERROR_TOO_MANY_READERS = 48,
    E57_ERROR_BAD_CONFIGURATION = 49,
    E57_ERROR_INVARIANCE_VIOLATION = 50,
    E57_ERROR_WRITER_OPEN = 51,
    E57_ERROR_ALREADY_WRITTEN = 52,
};

// Derives from std::runtime_error, so a handler for std::exception catches it too.
class E57Exception : public std::runtime_error {
public:
    // The location arguments default to empty strings and 0, so the class can be thrown without
    // the macro.
    E57Exception(ErrorCode code, std::string context, const char* srcFile = "", int srcLine = 0,
                 const char* srcFunction = "");

    ErrorCode errorCode() const { return code_; }
    std::string errorStr() const;
    const std::string& context() const { return context_; }
    const char* sourceFileName() const { return srcFile_; }
    int sourceLineNumber() const { return srcLine_; }
    const char* sourceFunctionName() const { return srcFunction_; }

    // Prints the failure with the caller's location, as the export code does on its console.
    void report(const char* reportingFileName = nullptr, int reportingLineNumber = 0,
                const char* reportingFunctionName = nullptr, std::ostream& os = std::cout) const;

    static const char* codeText(ErrorCode code);

private:
    ErrorCode code_;
    std::string context_;
    // Kept as a bare pointer and not copied, so it must outlive the exception. __FILE__ and
    // __func__ do, as both have static storage.
    const char* srcFile_;
    int srcLine_;
    const char* srcFunction_;
};

}  // namespace e57

// A macro and not a function, so that __FILE__ and __func__ name the throwing code. A context with
// a comma outside parentheses would be split into two arguments.
#define E57_THROW(code, context) throw ::e57::E57Exception((code), (context), __FILE__, __LINE__, __func__)
