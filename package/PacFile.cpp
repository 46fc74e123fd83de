// PacFile, its core: the binary package, read and written. The XML
// configuration inside it is in PacConfig.cpp.

#include "PacFile.h"

#include "ByteReader.h"
#include "ByteWriter.h"
#include "Crc16.h"
#include "FileIo.h"
#include "Format.h"
#include "LargeBuffer.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QPair>
#include <QSet>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <sys/stat.h>

namespace {

// Why an entry's name is not written, after "failed to open <path> for write".
constexpr const char* kNoPlainName = "no plain file name, it would leave the folder";
constexpr const char* kNameTaken = "an earlier entry of the package has that name";

// Header field offsets.
constexpr int kOffVersion = 0;
constexpr int kOffFileSize = 48;
constexpr int kOffProdName = 52;
constexpr int kOffProdVersion = 564;
constexpr int kOffEntryCount = 1076;
constexpr int kOffHeaderSize = 1080;
constexpr int kOffMode = 1084;
constexpr int kOffFlashType = 1088;
constexpr int kOffNandStrategy = 1092;
constexpr int kOffNvBackup = 1096;
constexpr int kOffNandPageType = 1100;
constexpr int kOffProdAlias = 1104;
constexpr int kOffOmaDmProduct = 1304;
constexpr int kOffIsOmaDM = 1308;
constexpr int kOffIsPreload = 1312;
constexpr int kOffMagic = 2116;
constexpr int kOffHeaderCrc = 2120;
constexpr int kOffBodyCrc = 2122;

// Entry record field offsets.
constexpr int kRecOffSize = 0;
constexpr int kRecOffId = 4;
constexpr int kRecOffName = 516;
constexpr int kRecOffVersion = 1028;
constexpr int kRecOffDataSize = 1540;
constexpr int kRecOffFlag = 1544;
constexpr int kRecOffFileCheck = 1548;
constexpr int kRecOffDataOffset = 1552;
constexpr int kRecOffCanOmit = 1556;
constexpr int kRecOffConstant = 1560;
constexpr int kRecOffAddress = 1564;

// Text field widths in bytes.
constexpr int kVersionBytes = 48;
constexpr int kProdTextBytes = 512;
constexpr int kProdAliasBytes = 200;
constexpr int kEntryTextBytes = 512;

constexpr qint64 kChunk = 4 << 20;
// Bytes that only pass through (checked, copied on) go in pieces small
// enough to stay in the cache: a large cold buffer costs more than the copy.
constexpr qint64 kPassPiece = 256 << 10;

// The bytes [offset, end) a record's data takes, end computed without
// overflow.
std::pair<quint64, quint64> dataRange(const char* record)
{
    const quint64 offset = ByteReader::u32At(record + kRecOffDataOffset);
    return {offset, offset + ByteReader::u32At(record + kRecOffDataSize)};
}

// UTF-16LE text up to the first NUL unit or the end of the field.
QString textAt(const char* p, int fieldBytes)
{
    QString s;
    for (int i = 0; i + 1 < fieldBytes; i += 2) {
        const quint16 unit = ByteReader::u16At(p + i);
        if (unit == 0)
            break;
        s.append(QChar(unit));
    }
    return s;
}

// The field always keeps one NUL unit; longer texts are cut before this.
void putText(char* p, int fieldBytes, const QString& s)
{
    const int n = std::min(s.size(), fieldBytes / 2 - 1);
    for (int i = 0; i < n; ++i)
        ByteWriter::putU16(p + 2 * i, s.at(i).unicode());
}

bool isXmlChar(uint c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// At most maxChars units, never ending in half a surrogate pair.
QString cutText(const QString& s, int maxChars)
{
    if (s.size() <= maxChars)
        return s;
    QString out = s.left(maxChars);
    if (out.at(out.size() - 1).isHighSurrogate())
        out.chop(1);
    return out;
}

// Without the characters an XML document cannot carry, for texts that must
// read back from the document exactly as their record holds them.
QString xmlSafeText(const QString& s)
{
    QString out;
    out.reserve(s.size());
    const QVector<uint> points = s.toUcs4();
    for (uint c : points)
        if (isXmlChar(c))
            out.append(QString::fromUcs4(&c, 1));
    return out;
}

// Entry data ranges, filled while the package streams past once: kept in a
// buffer, written to the entries' files, or both. Equal ranges share one.
struct DataRange {
    quint64 start = 0;
    quint64 end = 0;
    bool keep = false;
    QByteArray buffer;
    std::vector<OutputFile*> outputs;

    void deliver(const char* data, quint64 n) const
    {
        for (OutputFile* out : outputs)
            out->write(data, qint64(n));
    }
};

// The running CRC-16 of the file from its first byte, noted at every offset
// where an entry's data starts or ends: the check of any entry's bytes then
// follows without reading them again (crc16Combine).
class CrcMarks
{
public:
    explicit CrcMarks(std::vector<quint64> offsets) : offsets_(std::move(offsets)), values_(offsets_.size()) {}

    void feed(const char* data, quint64 n)
    {
        for (;;) {
            while (next_ < offsets_.size() && offsets_[next_] == pos_)
                values_[next_++] = crc_;
            if (n == 0)
                return;
            quint64 step = n;
            if (next_ < offsets_.size())
                step = std::min(step, offsets_[next_] - pos_);
            crc_ = crc16Update(crc_, data, size_t(step));
            data += step;
            n -= step;
            pos_ += step;
        }
    }

    quint16 crc() const { return crc_; }

    // CRC-16 of the bytes [start, end), both noted offsets already passed.
    quint16 between(quint64 start, quint64 end) const
    {
        return quint16(at(end) ^ crc16Combine(at(start), 0, end - start));
    }

private:
    quint16 at(quint64 offset) const
    {
        const auto it = std::lower_bound(offsets_.begin(), offsets_.end(), offset);
        return values_[size_t(it - offsets_.begin())];
    }

    std::vector<quint64> offsets_;
    std::vector<quint16> values_;
    size_t next_ = 0;
    quint64 pos_ = 0;
    quint16 crc_ = 0;
};

class RangeFiller
{
public:
    explicit RangeFiller(std::vector<DataRange>& ranges) : ranges_(ranges) {}

    // The one range that covers the stream from p on, kept in its buffer,
    // with q cut to its end; the caller then reads straight into it.
    DataRange* sole(quint64 p, quint64& q)
    {
        advance(p, q);
        if (active_.size() != 1)
            return nullptr;
        DataRange& r = ranges_[active_[0]];
        if (r.start > p || !r.keep)
            return nullptr;
        q = std::min(q, r.end);
        return &r;
    }

    void copy(quint64 p, const char* data, quint64 n)
    {
        const quint64 q = p + n;
        advance(p, q);
        for (size_t i : active_) {
            DataRange& r = ranges_[i];
            const quint64 lo = std::max(p, r.start);
            const quint64 hi = std::min(q, r.end);
            if (lo >= hi)
                continue;
            if (r.keep)
                memcpy(readSpace(r.buffer) + (lo - r.start), data + (lo - p), size_t(hi - lo));
            r.deliver(data + (lo - p), hi - lo);
        }
    }

private:
    void advance(quint64 p, quint64 q)
    {
        while (next_ < ranges_.size() && ranges_[next_].start < q)
            active_.push_back(next_++);
        // The entries of a range passed are whole: their files are done
        // with, and hold no descriptor from here on.
        active_.erase(std::remove_if(active_.begin(), active_.end(),
                                     [&](size_t i) {
                                         if (ranges_[i].end > p)
                                             return false;
                                         for (OutputFile* out : ranges_[i].outputs)
                                             out->finishWriting();
                                         return true;
                                     }),
                      active_.end());
    }

    std::vector<DataRange>& ranges_;
    size_t next_ = 0;
    std::vector<size_t> active_;
};

} // namespace

// The package bytes, read once from the front to the end.
class PacFile::Source
{
public:
    virtual ~Source() = default;
    // -1 for a stream (a pipe, a device): the header tells the size, and
    // the stream must end right there.
    virtual qint64 size() const = 0;
    // Exactly n bytes at the current position, or false.
    virtual bool read(char* dst, qint64 n) = 0;
    // A read failed because the input ended before the size.
    virtual bool ended() const { return false; }
    // No byte follows the last one read.
    virtual bool atEnd() { return true; }
};

class PacFile::MemorySource : public PacFile::Source
{
public:
    explicit MemorySource(const QByteArray& bytes) : bytes_(bytes) {}
    qint64 size() const override { return bytes_.size(); }
    bool read(char* dst, qint64 n) override
    {
        if (n > bytes_.size() - pos_)
            return false;
        memcpy(dst, bytes_.constData() + pos_, size_t(n));
        pos_ += n;
        return true;
    }

private:
    const QByteArray& bytes_;
    qint64 pos_ = 0;
};

class PacFile::FileSource : public PacFile::Source
{
public:
    FileSource(QFile& file, qint64 size) : file_(file), size_(size) {}
    qint64 size() const override { return size_; }
    // dst lies as far past a line as the file's position (see readInto):
    // the reader places each buffer as the bytes it takes lie in the file.
    bool read(char* dst, qint64 n) override
    {
        while (n > 0) {
            const qint64 got = readInto(file_, dst, n);
            if (got <= 0) {
                ended_ = got == 0;
                return false;
            }
            dst += got;
            n -= got;
        }
        return true;
    }
    bool ended() const override { return ended_; }
    bool atEnd() override
    {
        char extra;
        return size_ >= 0 || file_.read(&extra, 1) == 0;
    }

private:
    QFile& file_;
    qint64 size_;
    bool ended_ = false;
};

// The package file of a package read without contents, kept open for the
// entries' bytes. The file as it was when read is all that may be copied:
// its size and modification time are taken then and checked at each copy.
class PacSource
{
public:
    explicit PacSource(const QString& path) : file(path) {}

    bool open()
    {
        if (!openInputFile(file, file.fileName(), QIODevice::ReadOnly | QIODevice::Unbuffered))
            return false;
        stamp_ = stamp();
        return true;
    }

    // A regular file tells its size; anything else (a pipe, a device) is
    // read once, as far as its header says.
    bool regular() const { return isRegularInput(file.handle()); }
    qint64 size() const { return stamp_.size; }

    enum class Copy { Done, Changed, SinkFailed };

    // n bytes at offset into `sink`, in pieces.
    Copy copy(qint64 offset, qint64 n, const std::function<bool(const char*, qint64)>& sink)
    {
        if (stamp() != stamp_ || !file.seek(offset))
            return Copy::Changed;
        const ReadPiece piece(std::min<qint64>(n, kPassPiece) + qint64(kReadAlignment));
        while (n > 0) {
            // As far past the piece's line as the file's position is past one.
            char* to = piece.data() + quint64(offset) % kReadAlignment;
            const qint64 got = readInto(file, to, std::min(n, piece.size() - qint64(kReadAlignment)));
            if (got <= 0)
                return Copy::Changed;
            if (!sink(to, got))
                return Copy::SinkFailed;
            n -= got;
            offset += got;
        }
        // Changed while it was read: what was copied may be mixed.
        return stamp() != stamp_ ? Copy::Changed : Copy::Done;
    }

    QFile file;

private:
    struct Stamp {
        qint64 size = -1;
        qint64 seconds = 0;
        qint64 nanoseconds = 0;
        bool operator!=(const Stamp& o) const
        {
            return size != o.size || seconds != o.seconds || nanoseconds != o.nanoseconds;
        }
    };
    Stamp stamp() const
    {
        Stamp s;
        struct stat st;
        if (fstat(file.handle(), &st) == 0) {
            s.size = st.st_size;
            s.seconds = st.st_mtim.tv_sec;
            s.nanoseconds = st.st_mtim.tv_nsec;
        }
        return s;
    }
    Stamp stamp_;
};

PacFile::PacFile(const Logger& logger) : log_(logger) {}

bool PacFile::openSource(const QString& path, QSharedPointer<PacSource>& file)
{
    file.reset(new PacSource(path));
    if (!file->open()) {
        const int err = errno;
        log_.error("failed to open for read: %s%s", path.toUtf8().constData(), errorCause(err).constData());
        return false;
    }
    if (file->regular() && file->size() > kMaxInputFileSize) {
        logReadFailure(log_, path, ReadStatus{ReadResult::TooLarge, kMaxInputFileSize});
        return false;
    }
    path_ = path;
    return true;
}

bool PacFile::load(const QString& path, bool withContents)
{
    QSharedPointer<PacSource> file;
    if (!openSource(path, file))
        return false;
    // A stream can't be read again: its contents are kept.
    const bool regular = file->regular();
    withContents = withContents || !regular;
    FileSource source(file->file, regular ? file->size() : -1);
    if (!parseFrom(source, withContents))
        return false;
    if (!withContents) {
        for (PacFileEntry& e : entries)
            if (e.content.isEmpty() && e.dataSize > 0)
                e.source = file;
    }
    return true;
}

bool PacFile::parse(const QByteArray& bytes)
{
    MemorySource source(bytes);
    path_.clear();
    return parseFrom(source, true);
}

bool PacFile::parseFrom(Source& source, bool withContents, const EntryOutputs& outputs)
{
    // Each refusal names the package and the place first; the line after
    // it is the one every reader of packages has always printed.
    const QByteArray name = path_.isEmpty() ? QByteArray("pac") : utf8(path_);
    // A stream that ends before the size its header gives is a package
    // of the wrong size, as a short file is.
    const auto readFailed = [&](quint64 expected) {
        if (source.ended())
            log_.error("%s: the input ended before the %llu bytes %s", name.constData(),
                       static_cast<unsigned long long>(expected),
                       expected == kHeaderSize ? "of a header" : "its header gives");
        log_.error("%s", source.ended() ? "invalid pac size" : "failed to read pac file");
        return false;
    };
    const qint64 known = source.size();
    if (known >= 0 && known < qint64(kHeaderSize)) {
        if (known == 0)
            log_.error("%s is empty: a package of at least %u bytes expected", name.constData(), kHeaderSize);
        else
            log_.error("%s: %lld bytes, a package holds at least %u", name.constData(), static_cast<long long>(known),
                       kHeaderSize);
        log_.error("invalid pac size");
        return false;
    }
    // Every buffer the file is read into lies as the bytes it takes lie in
    // the file (see FileSource).
    QByteArray header = readBuffer(int(kHeaderSize));
    if (!source.read(readSpace(header), kHeaderSize))
        return readFailed(kHeaderSize);
    const char* h = header.constData();
    const quint64 total = known >= 0 ? quint64(known) : ByteReader::u32At(h + kOffFileSize);
    if (known < 0 && total > quint64(kMaxStreamInputSize)) {
        logReadFailure(log_, path_, ReadStatus{ReadResult::TooLarge, kMaxStreamInputSize});
        return false;
    }
    if (ByteReader::u32At(h + kOffFileSize) != total || total < kHeaderSize) {
        if (known >= 0)
            log_.error("%s: offset %d: file size %u, the file holds %llu bytes", name.constData(), kOffFileSize,
                       ByteReader::u32At(h + kOffFileSize), static_cast<unsigned long long>(total));
        else
            log_.error("%s: offset %d: file size %u, a package holds at least %u", name.constData(), kOffFileSize,
                       ByteReader::u32At(h + kOffFileSize), kHeaderSize);
        log_.error("invalid pac size");
        return false;
    }
    if (ByteReader::u32At(h + kOffMagic) != kMagic) {
        log_.error("%s: offset %d: magic 0x%08x, 0x%08x expected", name.constData(), kOffMagic,
                   ByteReader::u32At(h + kOffMagic), kMagic);
        log_.error("invalid pac magic");
        return false;
    }
    if (crc16(h, kOffHeaderCrc) != ByteReader::u16At(h + kOffHeaderCrc)) {
        log_.error("%s: offset %d: header CRC 0x%04x, bytes 0 to %d give 0x%04x", name.constData(), kOffHeaderCrc,
                   ByteReader::u16At(h + kOffHeaderCrc), kOffHeaderCrc - 1, crc16(h, kOffHeaderCrc));
        log_.error("invalid pac crc1");
        return false;
    }

    const quint32 count = ByteReader::u32At(h + kOffEntryCount);
    const quint64 recordsEnd = kHeaderSize + quint64(kRecordSize) * count;
    const bool recordsFit = recordsEnd <= total;

    // The records are read first, so that the data ranges are known before
    // the rest of the body streams past; each check still reports in order.
    QByteArray records;
    const char* recordError = nullptr;
    QByteArray recordProblem;
    std::vector<DataRange> ranges;
    std::vector<int> rangeOfEntry(recordsFit ? count : 0, -1);
    std::map<std::pair<quint64, quint64>, int> rangeIndex;
    if (recordsFit) {
        records = readBuffer(int(recordsEnd - kHeaderSize), int(kHeaderSize % kReadAlignment));
        if (!source.read(readSpace(records), records.size()))
            return readFailed(total);
        for (quint32 i = 0; i < count && !recordError; ++i) {
            const char* r = records.constData() + quint64(kRecordSize) * i;
            const quint64 at = kHeaderSize + quint64(kRecordSize) * i;
            if (ByteReader::u32At(r + kRecOffSize) != kRecordSize) {
                recordError = "invalid pac file header size";
                recordProblem = formatByteArray("%s: entry record %u at offset %llu: record size %u, %u expected",
                                                name.constData(), i, static_cast<unsigned long long>(at),
                                                ByteReader::u32At(r + kRecOffSize), kRecordSize);
                break;
            }
            const auto [offset, end] = dataRange(r);
            if (end > total) {
                recordError = "invalid pac file offset size";
                recordProblem = formatByteArray(
                    "%s: entry record %u at offset %llu: data at offset %llu of %llu bytes ends past the file's %llu",
                    name.constData(), i, static_cast<unsigned long long>(at), static_cast<unsigned long long>(offset),
                    static_cast<unsigned long long>(end - offset), static_cast<unsigned long long>(total));
                break;
            }
            if (end > offset)
                rangeIndex.emplace(std::make_pair(offset, end), -1);
        }
        // Records may point into each other's data; each distinct range gets
        // its own buffer, and together they may not claim more bytes than
        // the file holds, so a small file cannot ask for unbounded memory.
        quint64 claimed = 0;
        for (const auto& kv : rangeIndex)
            claimed += kv.first.second - kv.first.first;
        if (!recordError && claimed > total) {
            recordError = "invalid pac file offset size";
            recordProblem = formatByteArray("%s: the entries' data ranges hold %llu bytes, more than the file's %llu",
                                            name.constData(), static_cast<unsigned long long>(claimed),
                                            static_cast<unsigned long long>(total));
        }
    }
    if (recordError)
        rangeIndex.clear();

    // The entries as the records give them; their contents follow the stream.
    QList<PacFileEntry> parsed;
    if (recordsFit && !recordError) {
        parsed.reserve(int(count));
        for (quint32 i = 0; i < count; ++i) {
            const char* r = records.constData() + quint64(kRecordSize) * i;
            PacFileEntry e;
            e.ID = textAt(r + kRecOffId, kEntryTextBytes);
            e.Name = textAt(r + kRecOffName, kEntryTextBytes);
            e.Version = textAt(r + kRecOffVersion, kEntryTextBytes);
            e.Flag = ByteReader::u32At(r + kRecOffFlag);
            e.FileCheck = ByteReader::u32At(r + kRecOffFileCheck) != 0;
            e.CanOmit = ByteReader::u32At(r + kRecOffCanOmit) != 0;
            e.Address = ByteReader::u32At(r + kRecOffAddress);
            e.dataSize = ByteReader::u32At(r + kRecOffDataSize);
            e.dataOffset = ByteReader::u32At(r + kRecOffDataOffset);
            parsed.append(e);
        }
        std::vector<OutputFile*> files;
        if (outputs && !outputs(parsed, files))
            return false;
        // Without contents, only the ranges of the XML entries are kept;
        // the rest streams past for the checks, and into the entries' files.
        ranges.reserve(rangeIndex.size());
        for (quint32 i = 0; i < count; ++i) {
            const PacFileEntry& e = parsed.at(int(i));
            const quint64 end = quint64(e.dataOffset) + e.dataSize;
            if (end <= e.dataOffset)
                continue;
            int& index = rangeIndex[std::make_pair(quint64(e.dataOffset), end)];
            const bool keep = withContents || e.Flag == kXmlFlag;
            OutputFile* file = i < files.size() ? files[i] : nullptr;
            if (index < 0 && (keep || file)) {
                index = int(ranges.size());
                DataRange range;
                range.start = e.dataOffset;
                range.end = end;
                ranges.push_back(std::move(range));
            }
            if (index < 0)
                continue;
            DataRange& range = ranges[size_t(index)];
            range.keep = range.keep || keep;
            if (file)
                range.outputs.push_back(file);
            if (keep)
                rangeOfEntry[i] = index;
        }
        // The filler walks the ranges by their start.
        std::sort(ranges.begin(), ranges.end(),
                  [](const DataRange& a, const DataRange& b) { return a.start < b.start; });
        std::map<std::pair<quint64, quint64>, int> position;
        for (size_t k = 0; k < ranges.size(); ++k)
            position[std::make_pair(ranges[k].start, ranges[k].end)] = int(k);
        for (quint32 i = 0; i < count; ++i) {
            if (rangeOfEntry[i] < 0)
                continue;
            const PacFileEntry& e = parsed.at(int(i));
            rangeOfEntry[i] = position[std::make_pair(quint64(e.dataOffset), quint64(e.dataOffset) + e.dataSize)];
        }
        for (DataRange& range : ranges) {
            if (!range.keep)
                continue;
            range.buffer = readBuffer(int(range.end - range.start), int(range.start % kReadAlignment));
        }
    }

    std::vector<quint64> marked;
    marked.reserve(2 * rangeIndex.size());
    for (const auto& kv : rangeIndex) {
        marked.push_back(kv.first.first);
        marked.push_back(kv.first.second);
    }
    std::sort(marked.begin(), marked.end());
    marked.erase(std::unique(marked.begin(), marked.end()), marked.end());
    CrcMarks marks(std::move(marked));
    marks.feed(header.constData(), kHeaderSize);
    marks.feed(records.constData(), quint64(records.size()));

    RangeFiller filler(ranges);
    filler.copy(0, header.constData(), kHeaderSize);
    if (!records.isEmpty())
        filler.copy(kHeaderSize, records.constData(), quint64(records.size()));

    // No chunk is larger than the package.
    std::unique_ptr<ReadPiece> staging;
    quint64 pos = recordsFit ? recordsEnd : kHeaderSize;
    // Read straight into kept buffers in large pieces; bytes that only
    // pass through in small ones. Chunks end on lines of the file.
    const qint64 chunk = withContents ? kChunk : kPassPiece;
    while (pos < total) {
        const quint64 lineEnd = (pos + quint64(chunk)) & ~quint64(kReadAlignment - 1);
        quint64 end = std::min(total, lineEnd > pos ? lineEnd : pos + quint64(chunk));
        if (DataRange* range = filler.sole(pos, end)) {
            char* dst = readSpace(range->buffer) + (pos - range->start);
            if (!source.read(dst, qint64(end - pos)))
                return readFailed(total);
            marks.feed(dst, end - pos);
            range->deliver(dst, end - pos);
        } else {
            if (!staging)
                staging.reset(new ReadPiece(qint64(std::min<quint64>(quint64(chunk), total)) + qint64(kReadAlignment)));
            char* dst = staging->data() + pos % kReadAlignment;
            if (!source.read(dst, qint64(end - pos)))
                return readFailed(total);
            marks.feed(dst, end - pos);
            filler.copy(pos, dst, end - pos);
        }
        pos = end;
    }

    if (!source.atEnd()) {
        log_.error("%s: more bytes follow the %llu its header gives", name.constData(),
                   static_cast<unsigned long long>(total));
        log_.error("invalid pac size");
        return false;
    }

    // The body's check: the whole file's, less the header's part.
    const quint16 bodyCrc = quint16(marks.crc() ^ crc16Combine(crc16(h, kHeaderSize), 0, total - kHeaderSize));
    if (bodyCrc != ByteReader::u16At(h + kOffBodyCrc)) {
        log_.error("%s: offset %d: body CRC 0x%04x, bytes %u to %llu give 0x%04x", name.constData(), kOffBodyCrc,
                   ByteReader::u16At(h + kOffBodyCrc), kHeaderSize, static_cast<unsigned long long>(total - 1),
                   bodyCrc);
        log_.error("invalid pac crc2");
        return false;
    }
    if (!recordsFit) {
        log_.error("%s: offset %d: %u entries, whose records end at byte %llu, past the file's %llu",
                   name.constData(), kOffEntryCount, count, static_cast<unsigned long long>(recordsEnd),
                   static_cast<unsigned long long>(total));
        log_.error("invalid pac size");
        return false;
    }
    if (recordError) {
        log_.error("%s", recordProblem.constData());
        log_.error("%s", recordError);
        return false;
    }

    Version = textAt(h + kOffVersion, kVersionBytes);
    ProdName = textAt(h + kOffProdName, kProdTextBytes);
    ProdVersion = textAt(h + kOffProdVersion, kProdTextBytes);
    ProdAlias = textAt(h + kOffProdAlias, kProdAliasBytes);
    Mode = int(ByteReader::u32At(h + kOffMode));
    FlashType = int(ByteReader::u32At(h + kOffFlashType));
    NandStrategy = int(ByteReader::u32At(h + kOffNandStrategy));
    NvBackup = ByteReader::u32At(h + kOffNvBackup) != 0;
    NandPageType = int(ByteReader::u32At(h + kOffNandPageType));
    OmaDmProduct = int(ByteReader::u32At(h + kOffOmaDmProduct));
    IsOmaDM = int(ByteReader::u32At(h + kOffIsOmaDM));
    IsPreload = int(ByteReader::u32At(h + kOffIsPreload));
    SchemeName.clear();
    for (quint32 i = 0; i < count; ++i) {
        PacFileEntry& e = parsed[int(i)];
        const quint64 end = quint64(e.dataOffset) + e.dataSize;
        if (end > e.dataOffset)
            e.dataCrc = marks.between(e.dataOffset, end);
        if (rangeOfEntry[i] >= 0)
            e.content = ranges[size_t(rangeOfEntry[i])].buffer;
    }
    ranges.clear();
    entries = parsed;

    // Indexed once for all the documents: a package may hold many.
    EntryIndex index(idComparisons_);
    indexEntries(index);
    for (int i = 0; i < entries.size(); ++i) {
        if (entries.at(i).Flag != kXmlFlag)
            continue;
        const QByteArray xml = entries.at(i).content;
        xmlName_ = entries.at(i).Name;
        if (!parseXml(xml, index))
            return false;
    }
    return true;
}

QByteArray PacFile::serializeEntry(const PacFileEntry& entry, quint32& dataOffset) const
{
    // Filled in a plain array, then copied once into the result.
    std::array<char, kRecordSize> buffer{};
    char* r = buffer.data();
    ByteWriter::putU32(r + kRecOffSize, kRecordSize);
    putText(r + kRecOffId, kEntryTextBytes, entry.ID);
    putText(r + kRecOffName, kEntryTextBytes, entry.Name);
    putText(r + kRecOffVersion, kEntryTextBytes, entry.Version);
    const quint32 size = entry.source ? entry.dataSize : quint32(entry.content.size());
    ByteWriter::putU32(r + kRecOffDataSize, size);
    ByteWriter::putU32(r + kRecOffFlag, entry.Flag);
    ByteWriter::putU32(r + kRecOffFileCheck, entry.FileCheck ? 1 : 0);
    ByteWriter::putU32(r + kRecOffDataOffset, dataOffset);
    ByteWriter::putU32(r + kRecOffCanOmit, entry.CanOmit ? 1 : 0);
    ByteWriter::putU32(r + kRecOffConstant, 1);
    ByteWriter::putU32(r + kRecOffAddress, entry.Address);
    dataOffset += size;
    return QByteArray(r, int(kRecordSize));
}

QByteArray PacFile::prepareLayout()
{
    for (int i = 0; i < entries.size(); ++i) {
        if (entries.at(i).Flag == kXmlFlag) {
            entries.removeAt(i);
            break;
        }
    }

    // Texts are cut to their fields before the XML is built, so that the
    // document names the entries exactly as their records do.
    const int entryChars = kEntryTextBytes / 2 - 1;
    Version = cutText(Version, kVersionBytes / 2 - 1);
    ProdName = cutText(xmlSafeText(ProdName), kProdTextBytes / 2 - 1);
    ProdVersion = cutText(ProdVersion, kProdTextBytes / 2 - 1);
    ProdAlias = cutText(ProdAlias, kProdAliasBytes / 2 - 1);
    for (PacFileEntry& e : entries) {
        e.ID = cutText(xmlSafeText(e.ID), entryChars);
        e.Name = cutText(e.Name, entryChars);
        e.Version = cutText(e.Version, entryChars);
    }

    PacFileEntry xmlEntry;
    xmlEntry.Name = cutText(QString("%1.xml").arg(ProdName), entryChars);
    xmlEntry.Flag = kXmlFlag;
    xmlEntry.content = buildXml();
    entries.append(xmlEntry);

    const quint64 count = quint64(entries.size());
    quint64 total = kHeaderSize + kRecordSize * count;
    for (const PacFileEntry& e : entries)
        total += e.source ? e.dataSize : quint64(e.content.size());
    if (total > quint64(kMaxInputFileSize)) {
        log_.error("pac too large to store (2 GiB or more)");
        return QByteArray();
    }

    QByteArray layout;
    layout.reserve(int(kHeaderSize + kRecordSize * count));
    layout.append(int(kHeaderSize), '\0');
    quint32 dataOffset = quint32(kHeaderSize + kRecordSize * count);
    for (const PacFileEntry& e : entries)
        layout.append(serializeEntry(e, dataOffset));

    std::array<char, kHeaderSize> header{};
    char* h = header.data();
    putText(h + kOffVersion, kVersionBytes, Version);
    ByteWriter::putU32(h + kOffFileSize, quint32(total));
    putText(h + kOffProdName, kProdTextBytes, ProdName);
    putText(h + kOffProdVersion, kProdTextBytes, ProdVersion);
    ByteWriter::putU32(h + kOffEntryCount, quint32(count));
    ByteWriter::putU32(h + kOffHeaderSize, kHeaderSize);
    ByteWriter::putU32(h + kOffMode, quint32(Mode));
    ByteWriter::putU32(h + kOffFlashType, quint32(FlashType));
    ByteWriter::putU32(h + kOffNandStrategy, quint32(NandStrategy));
    ByteWriter::putU32(h + kOffNvBackup, NvBackup ? 1 : 0);
    ByteWriter::putU32(h + kOffNandPageType, quint32(NandPageType));
    putText(h + kOffProdAlias, kProdAliasBytes, ProdAlias);
    ByteWriter::putU32(h + kOffOmaDmProduct, quint32(OmaDmProduct));
    ByteWriter::putU32(h + kOffIsOmaDM, quint32(IsOmaDM));
    ByteWriter::putU32(h + kOffIsPreload, quint32(IsPreload));
    ByteWriter::putU32(h + kOffMagic, kMagic);
    ByteWriter::putU16(h + kOffHeaderCrc, crc16(h, kOffHeaderCrc));
    layout.replace(0, int(kHeaderSize), h, int(kHeaderSize));
    return layout;
}

QByteArray PacFile::contentOf(const PacFileEntry& entry) const
{
    if (!entry.source)
        return entry.content;
    QByteArray bytes;
    bytes.reserve(int(entry.dataSize));
    if (!streamContent(entry, [&](const char* data, qint64 n) {
            bytes.append(data, int(n));
            return true;
        }))
        return QByteArray();
    return bytes;
}

bool PacFile::streamContent(const PacFileEntry& entry,
                            const std::function<bool(const char*, qint64)>& sink) const
{
    if (!entry.source)
        return entry.content.isEmpty() || sink(entry.content.constData(), entry.content.size());
    const PacSource::Copy copied = entry.source->copy(entry.dataOffset, entry.dataSize, sink);
    if (copied == PacSource::Copy::Changed)
        log_.error("pac file changed while in use");
    return copied == PacSource::Copy::Done;
}

QByteArray PacFile::serialize()
{
    QByteArray bytes = prepareLayout();
    if (bytes.isEmpty())
        return bytes;
    qint64 total = bytes.size();
    for (const PacFileEntry& e : entries)
        total += e.source ? qint64(e.dataSize) : e.content.size();
    bytes.reserve(int(total));
    for (const PacFileEntry& e : entries) {
        if (!streamContent(e, [&](const char* data, qint64 n) {
                bytes.append(data, int(n));
                return true;
            }))
            return QByteArray();
    }
    char crcField[2];
    ByteWriter::putU16(crcField, crc16Update(0, bytes.constData() + kHeaderSize, size_t(bytes.size()) - kHeaderSize));
    bytes.replace(kOffBodyCrc, 2, crcField, 2);
    return bytes;
}

bool PacFile::save(const QString& path)
{
    QByteArray layout = prepareLayout();
    if (layout.isEmpty())
        return false;
    // The body check follows from the records and each entry's own check,
    // so the header goes out first and nothing is written twice: a pipe or
    // a redirected standard output gets the package as it is.
    quint16 bodyCrc = crc16(layout.constData() + kHeaderSize, size_t(layout.size()) - kHeaderSize);
    for (const PacFileEntry& e : entries) {
        const quint64 size = e.source ? e.dataSize : quint64(e.content.size());
        bodyCrc = crc16Combine(bodyCrc, e.source ? e.dataCrc : crc16(e.content), size);
    }
    ByteWriter::putU16(layout.data() + kOffBodyCrc, bodyCrc);

    // An input named as the output through a descriptor is refused by the
    // open: written in place, it would be overwritten while it is still
    // being read.
    OutputFile out(path);
    if (!out.open()) {
        log_.error("failed to open %s for write%s", path.toUtf8().constData(), errorCause(out.error()).constData());
        return false;
    }
    // Header and records, then the contents straight from the entries or
    // their package files: the package is never held whole.
    bool written = out.write(layout);
    for (const PacFileEntry& e : entries) {
        if (!written)
            break;
        if (!streamContent(e, [&](const char* data, qint64 n) { return written = out.write(data, n); }) && written)
            return false;
    }
    if (!written || !out.commit()) {
        log_.error("failed to write %s%s", path.toUtf8().constData(), errorCause(out.error()).constData());
        return false;
    }
    return true;
}

bool PacFile::dumpToDirectory(const QString& dir) const
{
    OutputFileSet files(log_);
    if (!files.makePath(dir)) {
        log_.error("failed to create directory %s%s", dir.toUtf8().constData(), errorCause(files.pathError()).constData());
        return false;
    }
    QSet<QString> written;
    // An entry refused for what is under its name is told and the others
    // still are; the result tells whether every one was.
    bool ok = true;
    for (const PacFileEntry& e : entries) {
        if (e.Name.isEmpty())
            continue;
        // Names come from inside the package: only plain file names are
        // written, and a second entry of a name already written is refused
        // rather than overwriting the first.
        const QString path = safeChildPath(dir, e.Name);
        if (path.isEmpty() || written.contains(e.Name)) {
            log_.error("failed to open %s for write: %s", QString("%1/%2").arg(dir, e.Name).toUtf8().constData(),
                       path.isEmpty() ? kNoPlainName : kNameTaken);
            ok = false;
            continue;
        }
        written.insert(e.Name);
        const int result = writeEntryFile(path, e, files);
        if (result != 0)
            ok = false;
        // A write that failed, out of descriptors or space, or the package
        // changed: nothing goes in place.
        if (result < 0)
            return false;
    }
    return files.commit() && ok;
}

int PacFile::writeEntryFile(const QString& path, const PacFileEntry& entry, OutputFileSet& files) const
{
    // Named from inside the package: never written through a planted link.
    OutputFile& out = files.output(path);
    if (!out.open()) {
        log_.error("failed to open %s for write%s", path.toUtf8().constData(), errorCause(out.error()).constData());
        const int result = isResourceError(out.error()) ? -1 : 1;
        files.leaveOut(out);
        return result;
    }
    const auto failed = [&]() {
        log_.error("failed to write %s%s", path.toUtf8().constData(), errorCause(out.error()).constData());
        return -1;
    };
    bool written = true;
    if (!streamContent(entry, [&](const char* data, qint64 n) { return written = out.write(data, n); })) {
        // A package changed meanwhile fails the dump (told by the copy).
        return written ? -1 : failed();
    }
    return out.finishWriting() ? 0 : failed();
}

PacFile::DumpResult PacFile::loadIntoDirectory(const QString& path, const QString& dir)
{
    QSharedPointer<PacSource> file;
    if (!openSource(path, file))
        return DumpResult::ParseFailed;
    FileSource source(file->file, file->regular() ? file->size() : -1);

    // The entries and the folder made for them go in place together once
    // every check passed; until then, and after any failure, the folder
    // holds what it held (or is not there).
    OutputFileSet files(log_);
    QString duplicate;
    QPair<int, int> duplicateEntries;
    bool folderFailed = false;
    // Entries told as refused; a failure of the system's resources
    // (descriptors, space) ends the dump with nothing put in place.
    int notWritten = 0;
    bool resourceFailed = false;
    // Once the records are read: the folder, and one temporary file per
    // entry that is to be written; the bytes follow as they stream past.
    // The files hold a few descriptors between them (see OutputFileSet).
    // Out of descriptors or space, the read ends there.
    const auto open = [&](const QList<PacFileEntry>& parsed, std::vector<OutputFile*>& outputs) {
        outputs.assign(size_t(parsed.size()), nullptr);
        // Two entries of one name would write one file twice: the package
        // is refused before anything is written.
        QHash<QString, int> seen;
        for (int i = 0; i < parsed.size(); ++i) {
            const PacFileEntry& e = parsed.at(i);
            if (e.Name.isEmpty())
                continue;
            if (seen.contains(e.Name)) {
                duplicate = e.Name;
                duplicateEntries = {seen.value(e.Name), i};
                return true;
            }
            seen.insert(e.Name, i);
        }
        if (!files.makePath(dir)) {
            folderFailed = true;
            return true;
        }
        for (int i = 0; i < parsed.size() && !resourceFailed; ++i) {
            const QString& name = parsed.at(i).Name;
            if (name.isEmpty())
                continue;
            // Names come from inside the package: only plain file names.
            const QString entryPath = safeChildPath(dir, name);
            if (entryPath.isEmpty()) {
                log_.error("failed to open %s/%s for write: %s", dir.toUtf8().constData(), name.toUtf8().constData(),
                           kNoPlainName);
                ++notWritten;
                continue;
            }
            OutputFile& out = files.output(entryPath);
            if (!out.open()) {
                log_.error("failed to open %s for write%s", entryPath.toUtf8().constData(),
                           errorCause(out.error()).constData());
                ++notWritten;
                resourceFailed = isResourceError(out.error());
                files.leaveOut(out);
                continue;
            }
            outputs[size_t(i)] = &out;
        }
        return !resourceFailed;
    };
    const bool parsed = parseFrom(source, false, open);
    if (!parsed || resourceFailed)
        return resourceFailed ? DumpResult::DumpFailed : DumpResult::ParseFailed;
    if (!duplicate.isNull()) {
        // Named by the package and the entries (numbered as pacinfo lists them).
        log_.error("%s: entries #%d and #%d are both named %s: %s/%s would hold both", utf8(path).constData(),
                   duplicateEntries.first, duplicateEntries.second, utf8(duplicate).constData(),
                   utf8(dir).constData(), utf8(duplicate).constData());
        return DumpResult::Refused;
    }
    if (folderFailed) {
        log_.error("failed to create directory %s%s", dir.toUtf8().constData(), errorCause(files.pathError()).constData());
        return DumpResult::DumpFailed;
    }
    // Every check passed: each entry's bytes reach the disk, then the names
    // go in place together; an entry that can't be written fails them all.
    if (!files.commit())
        return DumpResult::DumpFailed;
    return notWritten > 0 ? DumpResult::Incomplete : DumpResult::Done;
}

PacFileEntry PacFile::findFile(const QString& id) const
{
    for (const PacFileEntry& e : entries) {
        ++idComparisons_;
        if (e.ID == id)
            return e;
    }
    return PacFileEntry();
}

bool PacFile::hasFile(const QString& id) const
{
    for (const PacFileEntry& e : entries) {
        ++idComparisons_;
        if (e.ID == id)
            return true;
    }
    return false;
}

bool PacFile::removeFile(const QString& id)
{
    for (int i = 0; i < entries.size(); ++i) {
        if (entries.at(i).ID == id) {
            entries.removeAt(i);
            return true;
        }
    }
    return false;
}

bool PacFile::copyFileBefore(const PacFile& ext, const QString& extId, const QString& baseId)
{
    const PacFileEntry* from = nullptr;
    for (const PacFileEntry& e : ext.entries) {
        if (e.ID == extId) {
            from = &e;
            break;
        }
    }
    if (!from)
        return false;
    for (int i = 0; i < entries.size(); ++i) {
        if (entries.at(i).ID == baseId) {
            // Copied first: ext may be this very package.
            const PacFileEntry copy = *from;
            entries.insert(i, copy);
            return true;
        }
    }
    return false;
}

bool PacFile::substituteFile(const PacFile& ext, const QString& id)
{
    const PacFileEntry* from = nullptr;
    for (const PacFileEntry& e : ext.entries) {
        if (e.ID == id) {
            from = &e;
            break;
        }
    }
    if (!from)
        return false;
    for (int i = 0; i < entries.size(); ++i) {
        if (entries.at(i).ID == id) {
            const PacFileEntry copy = *from;
            entries[i] = copy;
            return true;
        }
    }
    return false;
}

void PacFile::print() const
{
    auto u = [](const QString& s) { return s.toUtf8(); };
    log_.info("=== pac header ===");
    log_.info("  Version:      %s", u(Version).constData());
    log_.info("  ProdName:     %s", u(ProdName).constData());
    log_.info("  ProdAlias:    %s", u(ProdAlias).constData());
    log_.info("  ProdVersion:  %s", u(ProdVersion).constData());
    log_.info("  SchemeName:   %s", u(SchemeName).constData());
    log_.info("  Mode:         %d", Mode);
    log_.info("  FlashType:    %d", FlashType);
    log_.info("  NvBackup:     %d", NvBackup ? 1 : 0);
    log_.info("  NandStrategy: %d", NandStrategy);
    log_.info("  NandPageType: %d", NandPageType);
    log_.info("  OmaDmProduct: %d", OmaDmProduct);
    log_.info("  IsOmaDM:      %d", IsOmaDM);
    log_.info("  IsPreload:    %d", IsPreload);
    for (int i = 0; i < nvItems.size(); ++i) {
        const PacNvItem& n = nvItems.at(i);
        log_.info("=== nv item #%d ===", i);
        log_.info("  Name:         %s", u(n.Name).constData());
        log_.info("  ID:           0x%x", n.ID);
        log_.info("  Backup:       %d", n.Backup ? 1 : 0);
        log_.info("  Use:          %d", n.Use ? 1 : 0);
        log_.info("  Replace:      %d", n.Replace ? 1 : 0);
        log_.info("  Continue:     %d", n.Continue ? 1 : 0);
    }
    for (int i = 0; i < entries.size(); ++i) {
        const PacFileEntry& e = entries.at(i);
        log_.info("=== file #%d ===", i);
        log_.info("  ID:           %s", u(e.ID).constData());
        log_.info("  IDAlias:      %s", u(e.IDAlias).constData());
        log_.info("  Name:         %s", u(e.Name).constData());
        log_.info("  Type:         %s", u(e.Type).constData());
        log_.info("  Version:      %s", u(e.Version).constData());
        log_.info("  Description:  %s", u(e.Description).constData());
        log_.info("  Flag:         %d", int(e.Flag));
        log_.info("  FileCheck:    %d", e.FileCheck ? 1 : 0);
        log_.info("  XmlCheck:     %d", e.XmlCheck ? 1 : 0);
        log_.info("  CanOmit:      %d", e.CanOmit ? 1 : 0);
        log_.info("  Address:      0x%x", e.Address);
        log_.info("  Size:         0x%x", e.Size);
        log_.info("  ContentSize:  0x%x", e.source ? e.dataSize : unsigned(e.content.size()));
    }
}
