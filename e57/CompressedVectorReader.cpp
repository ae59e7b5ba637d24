/*
 * Decodes the bytestreams of a compressed vector's data packets into the caller's buffers, one
 * block of records at a time. The constructor binds buffers to prototype fields, checks the
 * section header and finds the first packet. read() then takes the bound fields in turn: it has
 * packets loaded until the field's queue holds the whole block, and decodes the values from there.
 * Packets need not match blocks, so each queue keeps its surplus bytes for later calls. While a
 * reader is open it counts in the file's readerCount.
 */
#include "e57/CompressedVectorReader.h"

#include <algorithm>
#include <cfloat>
#include <set>

#include "e57/CompressedVectorNode.h"
#include "e57/CvCodec.h"
#include "e57/E57Format.h"
#include "e57/ImageFileImpl.h"

namespace e57 {

using cv::ByteQueue;
using cv::Field;

namespace {

// One field's undecoded bytes. Records need not end on byte or packet borders, so the queue and
// the bit offset carry over from block to block.
struct Stream {
    ByteQueue bytes;
    unsigned bitOffset = 0;  // bits of bytes.data()[0] already consumed (0..7)
};

// Takes w bits (1 to 64) from bit `shift` of p, low bits first, by joining two little-endian
// words: shift 7 with w 64 takes 57 bits of lo and 7 of hi. Both words are loaded whatever w is,
// so 16 bytes from p must be readable. Shift 0 and w 64 have their own branches because shifting a
// 64-bit value by 64 is undefined.
inline uint64_t ExtractBits(const unsigned char* p, unsigned shift, unsigned w) {
    uint64_t lo, hi;
    std::memcpy(&lo, p, 8);
    std::memcpy(&hi, p + 8, 8);
    uint64_t v = shift ? (lo >> shift) | (hi << (64 - shift)) : lo;
    return w == 64 ? v : v & ((uint64_t{1} << w) - 1);
}

[[noreturn]] void Corrupt(const Field& f, const std::string& what) {
    E57_THROW(E57_ERROR_BAD_CV_PACKET, "pathName=" + f.path + ": " + what);
}

// Copies with memcpy because the caller's stride may leave dst unaligned. An integer type that
// cannot hold x is an error, while a floating type takes x rounded.
template <typename T>
inline void Store(const Field& f, char* dst, int64_t x, uint64_t record) {
    if constexpr (std::is_floating_point_v<T>) {
        const T v = static_cast<T>(x);
        std::memcpy(dst, &v, sizeof v);
    } else {
        T v;
        if (!cv::IntToInt(x, v)) cv::NotRepresentable<T>(f, static_cast<double>(x), record);
        std::memcpy(dst, &v, sizeof v);
    }
}

// NaN and infinities pass into a float buffer; only a finite value beyond FLT_MAX is refused,
// before the cast.
template <typename T>
inline void StoreDouble(const Field& f, char* dst, double d, uint64_t record) {
    if constexpr (std::is_same_v<T, float>) {
        if (std::isfinite(d) && std::fabs(d) > FLT_MAX) cv::NotRepresentable<T>(f, d, record);
        const float v = static_cast<float>(d);
        std::memcpy(dst, &v, sizeof v);
    } else if constexpr (std::is_same_v<T, double>) {
        std::memcpy(dst, &d, sizeof d);
    } else {
        T v;
        if (!cv::DoubleToInt(d, v)) cv::NotRepresentable<T>(f, d, record);
        std::memcpy(dst, &v, sizeof v);
    }
}

// The stream holds each value as its distance from intMin, in f.bits bits. With bounds -5 to 10
// and 4 bits, raw 3 decodes to -2; scaled fields then apply scale and offset. A zero-bit field
// reads nothing and yields intMin for each record.
template <typename T>
void DecodeInteger(const Field& f, Stream& s, size_t n, uint64_t firstRecord) {
    const NodeImpl& node = *f.node;
    const SourceDestBuffer& b = *f.buffer;
    const bool scaled = node.type == E57_SCALED_INTEGER && b.doScaling();
    // Unsigned, since the span between two int64 bounds can reach 2^64 - 1.
    const uint64_t range = static_cast<uint64_t>(node.intMax) - static_cast<uint64_t>(node.intMin);
    const unsigned w = f.bits;
    char* dst = b.base();
    const unsigned char* data = s.bytes.data();
    uint64_t bit = s.bitOffset;
    for (size_t i = 0; i < n; ++i, dst += b.stride()) {
        uint64_t raw = 0;
        if (w) {
            raw = ExtractBits(data + (bit >> 3), static_cast<unsigned>(bit & 7), w);
            bit += w;
            // The bit width can hold more than the bounds allow: 0 to 9 in 4 bits leaves 10 to 15
            // invalid.
            if (raw > range) Corrupt(f, "record " + std::to_string(firstRecord + i) + " lies outside the field's bounds");
        }
        const int64_t x = static_cast<int64_t>(static_cast<uint64_t>(node.intMin) + raw);
        if (scaled) StoreDouble<T>(f, dst, static_cast<double>(x) * node.scale + node.offset, firstRecord + i);
        else Store<T>(f, dst, x, firstRecord + i);
    }
    // Drops whole bytes and keeps the remainder: three 5-bit values from bit 6 end at bit 21, so 2
    // bytes go and the next block starts at bit 5.
    s.bytes.consume(static_cast<size_t>(bit >> 3));
    s.bitOffset = static_cast<unsigned>(bit & 7);
}

// Expects n whole values in the queue, as read() arranges through ensureBits(). Values that need
// another type go through StoreDouble and its range check; single to float is copied bit for bit.
template <typename T>
void DecodeFloat(const Field& f, Stream& s, size_t n, uint64_t firstRecord) {
    const SourceDestBuffer& b = *f.buffer;
    const bool single = f.node->precision == E57_SINGLE;
    const unsigned char* src = s.bytes.data();
    char* dst = b.base();
    if constexpr (std::is_floating_point_v<T>) {
        // A packed buffer of the field's own precision takes the stream's bytes as they are.
        if (b.stride() == sizeof(T) && single == (sizeof(T) == 4)) {
            std::memcpy(dst, src, n * sizeof(T));
            s.bytes.consume(n * sizeof(T));
            return;
        }
    }
    for (size_t i = 0; i < n; ++i, dst += b.stride()) {
        if (single) {
            float v;
            std::memcpy(&v, src, 4);
            src += 4;
            if constexpr (std::is_same_v<T, float>) std::memcpy(dst, &v, 4);
            else StoreDouble<T>(f, dst, static_cast<double>(v), firstRecord + i);
        } else {
            double v;
            std::memcpy(&v, src, 8);
            src += 8;
            StoreDouble<T>(f, dst, v, firstRecord + i);
        }
    }
    s.bytes.consume(n * (single ? 4 : 8));
}

}  // namespace

class CompressedVectorReader::Impl {
public:
    Impl(const std::shared_ptr<NodeImpl>& cvNode, const std::vector<SourceDestBuffer>& dbufs);
    // open_ is set last in the constructor and cleared by an explicit close(), so readerCount
    // drops exactly once.
    ~Impl() {
        if (open_) close();
    }
    unsigned read();
    void close() {
        if (!open_) return;
        open_ = false;
        file_->readerCount--;
    }
    bool isOpen() const { return open_; }
    std::shared_ptr<NodeImpl> node() const { return cv_; }

private:
    bool loadPacket();
    void ensureBits(size_t fieldIndex, uint64_t bits);

    std::shared_ptr<ImageFileImpl> file_;
    std::shared_ptr<NodeImpl> cv_;
    std::vector<SourceDestBuffer> buffers_;
    std::vector<Field> fields_;     // every prototype field, in bytestream order
    std::vector<size_t> bound_;     // indexes of fields with a buffer
    std::vector<Stream> streams_;
    size_t capacity_ = 0;
    uint64_t recordsRead_ = 0;
    // Logical offsets. Both stay 0 for a node without a section, so loadPacket() then reports the
    // end at once.
    uint64_t nextPacket_ = 0;
    uint64_t sectionEnd_ = 0;
    bool open_ = false;
};

CompressedVectorReader::Impl::Impl(const std::shared_ptr<NodeImpl>& cvNode, const std::vector<SourceDestBuffer>& dbufs)
    : cv_(cvNode), buffers_(dbufs) {
    file_ = cv_->file(false);
    if (file_->isWritable()) E57_THROW(E57_ERROR_NOT_IMPLEMENTED, "reading a compressed vector of a file being written");
    if (buffers_.empty()) E57_THROW(E57_ERROR_BAD_API_ARGUMENT, "a reader needs at least one buffer");
    fields_ = cv::PrototypeFields(cv_->prototype, 32767, "too many fields");
    capacity_ = cv::BindBuffers(fields_, buffers_, file_.get(), true);
    for (size_t k = 0; k < fields_.size(); ++k) {
        if (fields_[k].buffer) bound_.push_back(k);
    }
    // Unbound fields get a stream too, so index k means the same field here, in fields_ and in a
    // packet's bytestream table.
    streams_.resize(fields_.size());

    // The section is checked whenever the node has one, also with no records: an empty scan
    // whose section header is damaged is a damaged file, not an empty scan.
    if (cv_->hasSection) {
        PagedReader& r = file_->reader();
        const uint64_t start = cv_->sectionLogicalOffset;
        format::CvSectionHeader h{};
        if (start + sizeof h > r.logicalLength()) E57_THROW(E57_ERROR_BAD_CV_HEADER, cv_->pathName() + ": section outside the file");
        r.read(start, &h, sizeof h);
        if (h.sectionId != format::kCvSectionId) {
            E57_THROW(E57_ERROR_BAD_CV_HEADER, cv_->pathName() + ": sectionId " + std::to_string(h.sectionId) + ", expected 1");
        }
        if (h.sectionLogicalLength < sizeof h || h.sectionLogicalLength > r.logicalLength() - start) {
            E57_THROW(E57_ERROR_BAD_CV_HEADER, cv_->pathName() + ": sectionLogicalLength " + std::to_string(h.sectionLogicalLength));
        }
        sectionEnd_ = start + h.sectionLogicalLength;
        // The header stores a physical offset, while the reader and nextPacket_ work in logical
        // ones.
        const uint64_t data = format::PhysicalToLogical(h.dataPhysicalOffset);
        // A section without records may end where its data would begin.
        const bool dataPastEnd = cv_->recordCount > 0 ? data >= sectionEnd_ : data > sectionEnd_;
        if (!format::IsValidPhysical(h.dataPhysicalOffset) || data < start + sizeof h || dataPastEnd) {
            E57_THROW(E57_ERROR_BAD_CV_HEADER, cv_->pathName() + ": dataPhysicalOffset " + std::to_string(h.dataPhysicalOffset));
        }
        nextPacket_ = data;
    }
    // Raised only after the last check, so a refused reader is not left in the count.
    file_->readerCount++;
    open_ = true;
}

// Appends the next non-empty data packet's bytes to the queues of the bound fields, and returns
// false when the section has no more packets.
bool CompressedVectorReader::Impl::loadPacket() {
    PagedReader& r = file_->reader();
    while (nextPacket_ < sectionEnd_) {
        if (sectionEnd_ - nextPacket_ < 4) E57_THROW(E57_ERROR_BAD_CV_PACKET, cv_->pathName() + ": packet header cut off by the section end");
        unsigned char h[6] = {};
        r.read(nextPacket_, h, 4);
        uint16_t lenField;
        std::memcpy(&lenField, h + 2, 2);
        // The field holds the length less one, so 16 bits reach 65536 and each step forward is at
        // least one byte.
        const uint64_t length = uint64_t{lenField} + 1;
        if (length > sectionEnd_ - nextPacket_) {
            E57_THROW(E57_ERROR_BAD_CV_PACKET, cv_->pathName() + ": packet at " + std::to_string(nextPacket_) + " runs past the section end");
        }
        const uint64_t here = nextPacket_;
        // Moved on before the type is looked at, so `continue` goes to the following packet.
        nextPacket_ += length;
        if (h[0] == format::kIndexPacket || h[0] == format::kEmptyPacket) continue;
        if (h[0] != format::kDataPacket) {
            E57_THROW(E57_ERROR_BAD_CV_PACKET, cv_->pathName() + ": unknown packet type " + std::to_string(h[0]));
        }
        if (length < format::kDataPacketHeaderSize) E57_THROW(E57_ERROR_BAD_CV_PACKET, cv_->pathName() + ": data packet too short");
        r.read(here + 4, h + 4, 2);
        uint16_t count;
        std::memcpy(&count, h + 4, 2);
        if (count == 0) continue;  // some writers add empty data packets
        if (count != fields_.size()) {
            E57_THROW(E57_ERROR_BAD_CV_PACKET, cv_->pathName() + ": packet holds " + std::to_string(count) +
                                                   " bytestreams, the prototype has " + std::to_string(fields_.size()));
        }
        std::vector<uint16_t> lengths(count);
        if (format::kDataPacketHeaderSize + 2u * count > length) E57_THROW(E57_ERROR_BAD_CV_PACKET, cv_->pathName() + ": bytestream table cut off");
        r.read(here + format::kDataPacketHeaderSize, lengths.data(), 2u * count);
        uint64_t offset = here + format::kDataPacketHeaderSize + 2u * count;
        uint64_t sum = 0;
        for (uint16_t l : lengths) sum += l;
        if (offset + sum > here + length) {
            E57_THROW(E57_ERROR_BAD_CV_PACKET, cv_->pathName() + ": bytestreams longer than their packet");
        }
        for (size_t k = 0; k < count; ++k) {
            // An unbound field's bytes are not read, but the offset still steps over them to reach
            // the next stream.
            if (lengths[k] && fields_[k].buffer) r.read(offset, streams_[k].bytes.grow(lengths[k]), lengths[k]);
            offset += lengths[k];
        }
        return true;
    }
    return false;
}

// A packet may hold no bytes for this field, hence the loop; what it holds for other bound fields
// queues up for their turn. Ten 12-bit values from bit 3 need 123 bits, so 16 queued bytes are
// enough.
void CompressedVectorReader::Impl::ensureBits(size_t k, uint64_t bits) {
    Stream& s = streams_[k];
    while (s.bytes.size() * 8 < s.bitOffset + bits) {
        if (!loadPacket()) {
            E57_THROW(E57_ERROR_BAD_CV_PACKET, cv_->pathName() + ": data of field " + fields_[k].path + " ends before record " +
                                                   std::to_string(recordsRead_) + " of " + std::to_string(cv_->recordCount));
        }
    }
}

unsigned CompressedVectorReader::Impl::read() {
    if (!open_) E57_THROW(E57_ERROR_READER_NOT_OPEN, cv_->pathName());
    if (!file_->isOpen()) E57_THROW(E57_ERROR_IMAGEFILE_NOT_OPEN, "fileName=" + file_->fileName());
    // With 250 records and a capacity of 100, successive calls return 100, 100, 50 and then 0.
    const uint64_t left = cv_->recordCount - recordsRead_;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, capacity_));
    if (n == 0) return 0;
    for (size_t k : bound_) {
        const Field& f = fields_[k];
        const uint64_t width = f.node->type == E57_FLOAT ? (f.node->precision == E57_SINGLE ? 32 : 64) : f.bits;
        ensureBits(k, width * n);
        // The lambda's argument serves only for its type, the buffer's element type, which picks
        // the decoder.
        cv::WithType(f.buffer->memoryRepresentation(), [&](auto t) {
            using T = decltype(t);
            if (f.node->type == E57_FLOAT) DecodeFloat<T>(f, streams_[k], n, recordsRead_);
            else DecodeInteger<T>(f, streams_[k], n, recordsRead_);
        });
    }
    // Advanced after the last field, as all fields of a block number their records from the same
    // start.
    recordsRead_ += n;
    return static_cast<unsigned>(n);
}

CompressedVectorReader::CompressedVectorReader(const std::shared_ptr<NodeImpl>& cv, const std::vector<SourceDestBuffer>& dbufs)
    : impl_(std::make_shared<Impl>(cv, dbufs)) {}

// Copies of a reader share one Impl, so reading through one copy moves them all and closing one
// closes them all.
unsigned CompressedVectorReader::read() { return impl_->read(); }
void CompressedVectorReader::close() { impl_->close(); }
bool CompressedVectorReader::isOpen() const { return impl_->isOpen(); }
CompressedVectorNode CompressedVectorReader::compressedVectorNode() const {
    return CompressedVectorNode(Node(impl_->node()));
}

}  // namespace e57
