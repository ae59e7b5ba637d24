/*
 * Packs records from the caller's buffers into one bytestream per field and cuts the streams into
 * data packets at the end of the file. The constructor reserves the section header; write()
 * encodes a block field by field into queues in memory, and emitPackets() moves bytes to the file
 * once a full packet's worth has gathered. close() flushes the rest, fills in the header and gives
 * the node its record count, so a section is complete only after it. Until then the file's
 * writerCount keeps a second writer out. A separate function writes the section of a vector that
 * had no writer.
 */
#include "e57/CompressedVectorWriter.h"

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

// A field's bits in order: the pending bytes first, then the low accBits bits of acc. Integer
// fields fill pending in whole 8-byte words; float fields append their bytes directly and leave
// acc alone.
struct Stream {
    ByteQueue pending;     // whole bytes not yet in a packet
    uint64_t acc = 0;      // bits not yet forming a whole 64-bit word
    unsigned accBits = 0;
    uint64_t totalBytes = 0;  // bytes ever queued, for the final padding
};

// Needs raw below 2^w, as higher bits would spill into the next value. With accBits 60 and w 10,
// the low 4 bits of raw complete the word, the other 6 start the next one and accBits becomes 6.
inline void PushBits(Stream& s, uint64_t raw, unsigned w) {
    s.acc |= raw << s.accBits;  // accBits < 64 always
    const unsigned total = s.accBits + w;
    if (total >= 64) {
        std::memcpy(s.pending.grow(8), &s.acc, 8);
        s.totalBytes += 8;
        // accBits is 0 here only for a 64-bit value, which fills the word exactly; a shift by 64
        // would be undefined.
        s.acc = s.accBits ? raw >> (64 - s.accBits) : 0;
        s.accBits = total - 64;
    } else {
        s.accBits = total;
    }
}

[[noreturn]] void OutOfBounds(const Field& f, const std::string& value, uint64_t record) {
    E57_THROW(E57_ERROR_VALUE_OUT_OF_BOUNDS, "pathName=" + f.path + " record " + std::to_string(record) + " value " +
                                                 value + " outside its bounds");
}

// Integers of an integer buffer without scaling: the values of a block go into the stream's
// word in local variables and whole words straight into bytes reserved for the block at once,
// instead of through the stream for every value. The same words as PushBits, in the same order.
template <typename T>
void PackIntegers(const Field& f, Stream& s, size_t n, uint64_t firstRecord) {
    const SourceDestBuffer& b = *f.buffer;
    const NodeImpl& node = *f.node;
    const char* p = b.base();
    const size_t stride = b.stride();
    const unsigned w = f.bits;
    const int64_t lo = node.intMin;
    const int64_t hi = node.intMax;
    const size_t before = s.pending.size();
    // Reserves exactly the words this block completes. 100 values of 12 bits after 20 leftover
    // bits make 1220 bits: 19 words (152 bytes), with 4 bits left in acc.
    unsigned char* out = w ? s.pending.grow((static_cast<uint64_t>(n) * w + s.accBits) / 64 * 8) : nullptr;
    size_t words = 0;
    uint64_t acc = s.acc;
    unsigned accBits = s.accBits;
    for (size_t i = 0; i < n; ++i, p += stride) {
        T v;
        std::memcpy(&v, p, sizeof v);
        const int64_t x = static_cast<int64_t>(v);
        // A throw leaves the reserved bytes in the queue; write() cuts them off again.
        if (x < lo || x > hi) OutOfBounds(f, std::to_string(x), firstRecord + i);
        // Zero-width fields store nothing, but their values still had to pass the bounds check.
        if (!w) continue;
        const uint64_t raw = static_cast<uint64_t>(x) - static_cast<uint64_t>(lo);
        acc |= raw << accBits;
        const unsigned total = accBits + w;
        if (total >= 64) {
            std::memcpy(out + 8 * words++, &acc, 8);
            acc = accBits ? raw >> (64 - accBits) : 0;
            accBits = total - 64;
        } else {
            accBits = total;
        }
    }
    if (w) s.pending.truncate(before + 8 * words);
    s.totalBytes += 8 * words;
    s.acc = acc;
    s.accBits = accBits;
}

// Turns each value into the field's integer, checks it against the bounds and pushes its distance
// from intMin. Scaled fields and floating buffers need a conversion for each value; plain integers
// go to PackIntegers.
template <typename T>
void EncodeInteger(const Field& f, Stream& s, size_t n, uint64_t firstRecord) {
    const SourceDestBuffer& b = *f.buffer;
    const NodeImpl& node = *f.node;
    const bool scaled = node.type == E57_SCALED_INTEGER && b.doScaling();
    if constexpr (std::is_integral_v<T>) {
        if (!scaled) return PackIntegers<T>(f, s, n, firstRecord);
    }
    const char* p = b.base();
    for (size_t i = 0; i < n; ++i, p += b.stride()) {
        T v;
        std::memcpy(&v, p, sizeof v);
        int64_t x;
        if (scaled) {
            // Rounds to the nearest step. With offset 100 and scale 0.5, 103.3 gives 6.6 and is
            // stored as 7, which a reader turns back into 103.5.
            const double r = std::floor((static_cast<double>(v) - node.offset) / node.scale + 0.5);
            if (!cv::DoubleToInt(r, x)) {
                E57_THROW(E57_ERROR_SCALED_VALUE_NOT_REPRESENTABLE, "pathName=" + f.path + " record " + std::to_string(firstRecord + i));
            }
        } else if constexpr (std::is_floating_point_v<T>) {
            if (!cv::DoubleToInt(static_cast<double>(v), x)) cv::NotRepresentable<T>(f, static_cast<double>(v), firstRecord + i);
        } else {
            x = static_cast<int64_t>(v);
        }
        // For scaled fields the bounds apply to the stored integer, not to the value in the
        // caller's units.
        if (x < node.intMin || x > node.intMax) OutOfBounds(f, std::to_string(x), firstRecord + i);
        if (f.bits) PushBits(s, static_cast<uint64_t>(x) - static_cast<uint64_t>(node.intMin), f.bits);
    }
}

// Space for the whole block is reserved first and filled through `out`; nothing else may grow this
// queue meanwhile, as that could move its bytes. A refused value throws with the space part
// filled, and write() truncates it.
template <typename T>
void EncodeFloat(const Field& f, Stream& s, size_t n, uint64_t firstRecord) {
    const SourceDestBuffer& b = *f.buffer;
    const NodeImpl& node = *f.node;
    const char* p = b.base();
    const bool single = node.precision == E57_SINGLE;
    unsigned char* out = s.pending.grow(n * (single ? 4 : 8));
    s.totalBytes += n * (single ? 4 : 8);
    if constexpr (std::is_floating_point_v<T>) {
        // A packed buffer of the field's own precision: its bytes are the stream's bytes once the
        // bounds hold, so the block is checked in one pass and copied whole.
        if (b.stride() == sizeof(T) && single == (sizeof(T) == 4)) {
            const double lo = node.floatMin;
            const double hi = node.floatMax;
            bool inside = true;
            // Only notes whether some value is outside. If so, the loop further down runs instead
            // and names the record.
            for (size_t i = 0; i < n; ++i) {
                T v;
                std::memcpy(&v, p + i * sizeof(T), sizeof v);
                const double d = static_cast<double>(v);
                inside &= !(d < lo || d > hi);  // NaN passes, as below
            }
            if (inside) {
                std::memcpy(out, p, n * sizeof(T));
                return;
            }
        }
    }
    for (size_t i = 0; i < n; ++i, p += b.stride()) {
        T v;
        std::memcpy(&v, p, sizeof v);
        const double d = static_cast<double>(v);
        // NaN passes: some writers mark missing coordinates with it.
        if (d < node.floatMin || d > node.floatMax) OutOfBounds(f, std::to_string(d), firstRecord + i);
        if (single) {
            // A finite double beyond FLT_MAX has no float form and is refused; infinities within
            // the bounds and NaN do have one.
            if (std::isfinite(d) && std::fabs(d) > FLT_MAX) cv::NotRepresentable<T>(f, d, firstRecord + i);
            const float x = static_cast<float>(v);
            std::memcpy(out, &x, 4);
            out += 4;
        } else {
            std::memcpy(out, &d, 8);
            out += 8;
        }
    }
}

}  // namespace

class CompressedVectorWriter::Impl {
public:
    Impl(const std::shared_ptr<NodeImpl>& cvNode, const std::vector<SourceDestBuffer>& sbufs);
    // A destructor must not throw, so errors of this late close() are lost. Callers that need to
    // see them have to call close() themselves.
    ~Impl() {
        try {
            if (open_) close();
        } catch (...) {
        }
    }
    void write(size_t n);
    void close();
    bool isOpen() const { return open_; }
    std::shared_ptr<NodeImpl> node() const { return cv_; }

private:
    void emitPackets(bool final);
    void checkOpen() const;

    std::shared_ptr<ImageFileImpl> file_;
    std::shared_ptr<NodeImpl> cv_;
    std::vector<SourceDestBuffer> buffers_;
    std::vector<Field> fields_;
    std::vector<Stream> streams_;
    // Kept between calls, so a block of a few records allocates nothing: where every stream
    // stood before a block, and a packet's bytestream shares and header.
    struct Mark { size_t size; uint64_t acc; unsigned accBits; uint64_t total; };
    std::vector<Mark> marks_;
    std::vector<size_t> chunk_;
    std::vector<unsigned char> header_;
    size_t capacity_ = 0;
    // Records accepted so far, which is also the number of the next block's first record in error
    // messages.
    uint64_t records_ = 0;
    // Logical offset of the reserved header, needed again when close() patches it.
    uint64_t sectionStart_ = 0;
    bool wrotePacket_ = false;
    bool open_ = false;
};

CompressedVectorWriter::Impl::Impl(const std::shared_ptr<NodeImpl>& cvNode, const std::vector<SourceDestBuffer>& sbufs)
    : cv_(cvNode), buffers_(sbufs) {
    file_ = cv_->file(true);
    if (!cv_->isAttached()) E57_THROW(E57_ERROR_NODE_UNATTACHED, "attach the CompressedVectorNode before writing it");
    // The section grows at the file's end, so packets of two open writers would mix.
    if (file_->writerCount > 0) E57_THROW(E57_ERROR_TOO_MANY_WRITERS, "fileName=" + file_->fileName());
    if (cv_->hasSection) E57_THROW(E57_ERROR_ALREADY_WRITTEN, cv_->pathName());
    if (!cv_->codecs->children.empty()) E57_THROW(E57_ERROR_NOT_IMPLEMENTED, "codecs other than the default bit-pack codec");
    if (buffers_.empty()) E57_THROW(E57_ERROR_NO_BUFFER_FOR_ELEMENT, "no buffers given");

    fields_ = cv::PrototypeFields(cv_->prototype, 30000, "too many fields for one data packet");
    capacity_ = cv::BindBuffers(fields_, buffers_, file_.get(), false);
    for (auto& f : fields_) {
        // Every field needs a buffer, unlike in the reader: a missing one would leave its stream
        // short of the other fields.
        if (!f.buffer) E57_THROW(E57_ERROR_NO_BUFFER_FOR_ELEMENT, "pathName=" + f.path);
        cv::CheckConversion(f);
    }
    streams_.resize(fields_.size());
    marks_.resize(streams_.size());
    chunk_.resize(streams_.size());
    header_.resize(format::kDataPacketHeaderSize + 2 * streams_.size());

    PagedWriter& w = file_->writer();
    // Nothing has been appended here before this point, so the checks above refuse a writer
    // without adding to the file. Sections start on a multiple of 8: at size 100 this adds 4
    // zeros, at 104 none.
    w.appendZeros(static_cast<size_t>((8 - w.logicalSize() % 8) % 8));
    sectionStart_ = w.logicalSize();
    w.appendZeros(format::kCvSectionHeaderSize);  // filled in by close()
    // Set at once, so this vector cannot get a second writer even after this one closes.
    cv_->hasSection = true;
    cv_->sectionLogicalOffset = sectionStart_;
    file_->writerCount++;
    open_ = true;
}

void CompressedVectorWriter::Impl::checkOpen() const {
    if (!open_) E57_THROW(E57_ERROR_WRITER_NOT_OPEN, cv_->pathName());
    if (!file_->isOpen()) E57_THROW(E57_ERROR_IMAGEFILE_NOT_OPEN, "fileName=" + file_->fileName());
}

// Each call reads the buffers from their base again, so the caller puts the next block into the
// same memory first.
void CompressedVectorWriter::Impl::write(size_t n) {
    checkOpen();
    if (n > capacity_) {
        E57_THROW(E57_ERROR_BAD_API_ARGUMENT, "recordCount " + std::to_string(n) + " exceeds the buffer capacity " +
                                                  std::to_string(capacity_));
    }
    if (n == 0) return;
    // Remember where every stream stood, so a refused block leaves no partial records behind.
    std::vector<Mark>& marks = marks_;
    for (size_t k = 0; k < streams_.size(); ++k) {
        marks[k] = {streams_[k].pending.size(), streams_[k].acc, streams_[k].accBits, streams_[k].totalBytes};
    }
    try {
        for (size_t k = 0; k < fields_.size(); ++k) {
            const Field& f = fields_[k];
            cv::WithType(f.buffer->memoryRepresentation(), [&](auto t) {
                using T = decltype(t);
                if (f.node->type == E57_FLOAT) EncodeFloat<T>(f, streams_[k], n, records_);
                else EncodeInteger<T>(f, streams_[k], n, records_);
            });
        }
    } catch (...) {
        // Encoders only append to a queue, so cutting it to its old size undoes them, for streams
        // already finished as well as the one that failed.
        for (size_t k = 0; k < streams_.size(); ++k) {
            streams_[k].pending.truncate(marks[k].size);
            streams_[k].acc = marks[k].acc;
            streams_[k].accBits = marks[k].accBits;
            streams_[k].totalBytes = marks[k].total;
        }
        throw;
    }
    records_ += n;
    // Packets go out only after the whole block is encoded: taking bytes off the front earlier
    // would make the marked sizes wrong.
    emitPackets(false);
}

// Without `final`, a packet is due only when the queues together can fill it, and the rest waits
// for the next block; with `final`, packets go out until the queues are empty.
void CompressedVectorWriter::Impl::emitPackets(bool final) {
    PagedWriter& w = file_->writer();
    const size_t count = streams_.size();
    const size_t headerLen = format::kDataPacketHeaderSize + 2 * count;
    const size_t headerPadded = (headerLen + 3) & ~size_t{3};
    // Leaves room for the padded header and is a multiple of 8, so whole words can fill a packet
    // and its padded length stays within the limit.
    const size_t maxPayload = (format::kMaxPacketLength - headerPadded) & ~size_t{7};
    std::vector<size_t>& chunk = chunk_;
    std::vector<unsigned char>& header = header_;
    for (;;) {
        size_t total = 0;
        for (const auto& s : streams_) total += s.pending.size();
        if (total == 0 || (!final && total < maxPayload)) break;
        if (total <= maxPayload) {
            for (size_t k = 0; k < count; ++k) chunk[k] = streams_[k].pending.size();
        } else {
            // Share the packet in proportion to what each stream holds, so all fields advance
            // together and readers need little buffering. Multiples of 8 keep words whole.
            size_t sum = 0;
            // With 90000 and 30000 bytes queued and room for 60000, the shares are 45000 and
            // 15000. The product is taken in 128 bits so that it cannot overflow.
            for (size_t k = 0; k < count; ++k) {
                chunk[k] = static_cast<size_t>(static_cast<unsigned __int128>(streams_[k].pending.size()) * maxPayload / total) & ~size_t{7};
                sum += chunk[k];
            }
            // With very many streams each share can fall below 8 bytes and round to 0. The fullest
            // stream then gets the packet alone, or the loop would not advance.
            if (sum == 0) {
                const size_t big = static_cast<size_t>(std::max_element(streams_.begin(), streams_.end(), [](const Stream& a, const Stream& b) {
                                                           return a.pending.size() < b.pending.size();
                                                       }) - streams_.begin());
                chunk[big] = std::min(streams_[big].pending.size(), maxPayload);
            }
        }
        size_t payload = 0;
        for (size_t c : chunk) payload += c;
        // Padded to a multiple of 4: a 12-byte header and table with 17 payload bytes makes 29, so
        // the packet is 32 long. The length field stores 31, one less.
        const size_t length = (headerLen + payload + 3) & ~size_t{3};
        header[0] = format::kDataPacket;
        header[1] = 0;
        const uint16_t lenField = static_cast<uint16_t>(length - 1);
        const uint16_t countField = static_cast<uint16_t>(count);
        std::memcpy(&header[2], &lenField, 2);
        std::memcpy(&header[4], &countField, 2);
        // The table lists each stream's byte count, zero included, because readers match streams
        // to fields by position.
        for (size_t k = 0; k < count; ++k) {
            const uint16_t c = static_cast<uint16_t>(chunk[k]);
            std::memcpy(&header[6 + 2 * k], &c, 2);
        }
        w.append(header.data(), header.size());
        for (size_t k = 0; k < count; ++k) {
            if (chunk[k] == 0) continue;
            w.append(streams_[k].pending.data(), chunk[k]);
            streams_[k].pending.consume(chunk[k]);
        }
        w.appendZeros(length - headerLen - payload);
        wrotePacket_ = true;
    }
}

void CompressedVectorWriter::Impl::close() {
    if (!open_) return;
    // Cleared before the work below, so if that throws, the destructor does not run close() again
    // and writerCount is already lowered.
    open_ = false;
    file_->writerCount--;
    if (!file_->isOpen()) return;  // the file was cancelled; nothing left to finish
    // Four leftover bits become 8 bytes here. The extra zeros are not taken for records, as the
    // reader stops at recordCount.
    for (size_t k = 0; k < streams_.size(); ++k) {
        Stream& s = streams_[k];
        if (s.accBits > 0) {
            // Flush the last partial word whole: readers that decode word by word need it.
            std::memcpy(s.pending.grow(8), &s.acc, 8);
            s.totalBytes += 8;
            s.acc = 0;
            s.accBits = 0;
        }
    }
    emitPackets(true);
    PagedWriter& w = file_->writer();
    // This is also the case when records were written but every field is zero bits wide: the
    // streams stay empty, and the bounds and recordCount say it all.
    if (!wrotePacket_) {
        // Zero records: one data packet with empty bytestreams, as other writers do.
        const size_t headerLen = format::kDataPacketHeaderSize + 2 * streams_.size();
        const size_t length = (headerLen + 3) & ~size_t{3};
        std::vector<unsigned char> packet(length, 0);
        packet[0] = format::kDataPacket;
        const uint16_t lenField = static_cast<uint16_t>(length - 1);
        const uint16_t countField = static_cast<uint16_t>(streams_.size());
        std::memcpy(&packet[2], &lenField, 2);
        std::memcpy(&packet[4], &countField, 2);
        w.append(packet.data(), packet.size());
    }
    format::CvSectionHeader h{};
    h.sectionId = format::kCvSectionId;
    // Runs from the header's own start to the file's current end, so it must be taken after the
    // last packet.
    h.sectionLogicalLength = w.logicalSize() - sectionStart_;
    h.dataPhysicalOffset = format::LogicalToPhysical(sectionStart_ + format::kCvSectionHeaderSize);
    h.indexPhysicalOffset = 0;
    w.patch(sectionStart_, &h, sizeof h);
    // The node learns the count only here; it does not grow during write().
    cv_->recordCount = records_;
}

CompressedVectorWriter::CompressedVectorWriter(const std::shared_ptr<NodeImpl>& cv, const std::vector<SourceDestBuffer>& sbufs)
    : impl_(std::make_shared<Impl>(cv, sbufs)) {}

// Copies of a writer share one Impl, so closing one closes them all.
void CompressedVectorWriter::write(size_t recordCount) { impl_->write(recordCount); }
void CompressedVectorWriter::close() { impl_->close(); }
bool CompressedVectorWriter::isOpen() const { return impl_->isOpen(); }
CompressedVectorNode CompressedVectorWriter::compressedVectorNode() const {
    return CompressedVectorNode(Node(impl_->node()));
}

// An attached compressed vector that never got a writer still needs a section.
void WriteEmptyCvSection(ImageFileImpl& file, NodeImpl& cvNode) {
    // Only the number of fields matters here, for the zero-filled bytestream table.
    std::vector<std::pair<std::string, std::shared_ptr<NodeImpl>>> fields;
    CollectFields(cvNode.prototype, "", fields);
    PagedWriter& w = file.writer();
    w.appendZeros(static_cast<size_t>((8 - w.logicalSize() % 8) % 8));
    const uint64_t start = w.logicalSize();
    const size_t headerLen = format::kDataPacketHeaderSize + 2 * fields.size();
    const size_t length = (headerLen + 3) & ~size_t{3};
    // Unlike in the writer, the section's length is known beforehand, so the header is written
    // finished and needs no patch.
    format::CvSectionHeader h{};
    h.sectionId = format::kCvSectionId;
    h.sectionLogicalLength = format::kCvSectionHeaderSize + length;
    h.dataPhysicalOffset = format::LogicalToPhysical(start + format::kCvSectionHeaderSize);
    w.append(&h, sizeof h);
    std::vector<unsigned char> packet(length, 0);
    packet[0] = format::kDataPacket;
    const uint16_t lenField = static_cast<uint16_t>(length - 1);
    const uint16_t countField = static_cast<uint16_t>(fields.size());
    std::memcpy(&packet[2], &lenField, 2);
    std::memcpy(&packet[4], &countField, 2);
    w.append(packet.data(), packet.size());
    // Marks the vector as written, so the writer's constructor refuses it from now on.
    cvNode.hasSection = true;
    cvNode.sectionLogicalOffset = start;
    cvNode.recordCount = 0;
}

}  // namespace e57
