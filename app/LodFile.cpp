#include "LodFile.h"

#include "ByteReader.h"
#include "ByteWriter.h"
#include "FileIo.h"
#include "Format.h"
#include "LargeBuffer.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// A data line of one to eight hex digits, read without QByteArray::toUInt's
// locale machinery: images of many MiB hold millions of such lines. Any
// other line goes the general way.
bool readHexWord(const char* b, const char* e, quint32& word)
{
    if (b == e || e - b > 8)
        return false;
    quint32 value = 0;
    for (; b < e; ++b) {
        const int c = uchar(*b) | 0x20;
        int digit;
        if (*b >= '0' && *b <= '9')
            digit = *b - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return false;
        value = value << 4 | quint32(digit);
    }
    word = value;
    return true;
}

// A data line as lod files are written: eight hex digits and a line end,
// read without looking for the line end first. False for any other line.
bool readWordLine(const char* p, const char* end, quint32& word, const char*& next)
{
    if (end - p < 9)
        return false;
    const char* eol = p + 8;
    if (*eol == '\n')
        next = eol + 1;
    else if (*eol == '\r' && end - p >= 10 && eol[1] == '\n')
        next = eol + 2;
    else
        return false;
    return readHexWord(p, eol, word);
}

// Most bytes one packet may hold (a byte array's limit).
constexpr qint64 kMaxPacketBytes = 0x7FFF0000;

} // namespace

bool LodFile::load(const QString& path)
{
    return loadText(path, false);
}

bool LodFile::loadMerged(const QString& path)
{
    return loadText(path, true);
}

bool LodFile::loadText(const QString& path, bool merged)
{
    QByteArray content;
    const ReadStatus read = readWholeFile(path, content, kMaxFileSize);
    if (!read) {
        logReadFailure(logger_, path, read, "failed to open \"%s\" for read");
        return false;
    }
    if (!merged)
        return parse(path, content, false, nullptr);
    const QMap<uint, QByteArray> held = packets;
    bool ordered = true;
    if (!parse(path, content, true, &ordered)) {
        if (ordered)
            return false;
        // A packet at or below one read before may replace it: read again
        // with a map entry per packet, as load() does. The parameters come
        // out the same the second time.
        packets = held;
        if (!parse(path, content, false, nullptr))
            return false;
    }
    mergePackets();
    return true;
}

// With `join`, a packet that starts where the one before it ends goes on in
// its buffer, as mergePackets() would join them. That is the same only while
// every packet starts above all the packets before it (so none replaces
// another); the first that does not ends the reading with `ordered` false.
bool LodFile::parse(const QString& path, const QByteArray& content, bool join, bool* ordered)
{
    dropIndex();
    const char* p = content.constData();
    const char* const end = p + content.size();

    // The packet being read is written in place, its room doubled as it
    // fills (never past what the rest of the text can hold: a word takes
    // nine bytes of text or more), and trimmed when it ends. Room for the
    // whole rest at each packet's first word made a file of many packets
    // cost its text's size again for each.
    quint32 address = 0;   // of the words being read
    quint32 start = 0;     // of the buffer's first byte
    QByteArray buffer;
    qint64 used = 0;
    bool inPacket = false;   // a word came since the last flush
    bool haveKey = !packets.isEmpty();
    quint32 lastKey = haveKey ? packets.lastKey() : 0;
    // The room the words may fill without the slow way below: the buffer's
    // bytes up to its size and the end of the address space. Zero while a
    // packet is to start (its checks come first).
    char* roomData = nullptr;
    qint64 roomEnd = 0;
    auto store = [&]() {
        roomEnd = 0;
        if (used > 0) {
            buffer.resize(int(used));
            buffer.squeeze();
            packets.insert(start, buffer);
        }
        buffer = QByteArray();
        used = 0;
    };
    auto flush = [&]() {
        inPacket = false;
        roomEnd = 0;
        if (!join)
            store();
    };
    int lineNumber = 0;
    // Words go on from the packet's address; none may lie past the 32-bit
    // address space (a later merge or save would wrap).
    auto append = [&](quint32 word) {
        if (!inPacket) {
            inPacket = true;
            if (join && haveKey && address <= lastKey) {
                *ordered = false;
                return false;
            }
            if (!join || quint64(start) + quint64(used) != address) {
                store();
                start = address;
            }
            haveKey = true;
            lastKey = address;
        }
        if (quint64(start) + quint64(used) + 4 > kAddressSpace) {
            logger_.error("%s: lod packet runs past 0xffffffff", filePlace(path, lineNumber).constData());
            return false;
        }
        if (used + 4 > buffer.size()) {
            if (used + 4 > kMaxPacketBytes) {
                logger_.error("%s: lod packet too large", filePlace(path, lineNumber).constData());
                return false;
            }
            // Room for the words the text can hold up to the next address
            // line at once (a lod of one large packet takes one buffer, not
            // a copy at each doubling), doubled past it (joined packets).
            const qint64 rest = used + 4 + qint64(end - p) / 9 * 4;
            // (`p` is past the word's line: the next address line starts
            // there or after a line end. memchr for the rare '@' runs many
            // times faster than memmem for "\n@" over a large packet's text.)
            const char* stop = end;
            for (const char* q = p; q < end;) {
                const char* at = static_cast<const char*>(memchr(q, '@', size_t(end - q)));
                if (!at)
                    break;
                if (at == p || at[-1] == '\n') {
                    stop = at;
                    break;
                }
                q = at + 1;
            }
            const qint64 span = used + 4 + qint64(stop - p) / 9 * 4;
            const qint64 room =
                std::max<qint64>(used + 4, std::min<qint64>(std::max<qint64>(2 * qint64(buffer.size()), span), rest));
            buffer.resize(int(std::min(room, kMaxPacketBytes)));
            roomTaken_ += quint64(buffer.size());
            adviseLargeBuffer(buffer.data(), buffer.size());
        }
        roomData = buffer.data();
        roomEnd = std::min<qint64>(buffer.size(), qint64(kAddressSpace - start));
        qToLittleEndian(word, roomData + used);
        used += 4;
        return true;
    };
    // The way of almost every word: into the room already taken.
    auto put = [&](quint32 word) {
        if (used + 4 <= roomEnd) {
            qToLittleEndian(word, roomData + used);
            used += 4;
            return true;
        }
        return append(word);
    };

    // A checksum line holds the sum of every word line before it, or of
    // those since the previous checksum line (lod files joined whole, a
    // checksum per packet).
    quint32 sum = 0;
    quint32 sinceChecksum = 0;
    bool checked = false;
    const auto place = [&] { return filePlace(path, lineNumber); };
    while (p < end) {
        quint32 word = 0;
        const char* next = nullptr;
        if (readWordLine(p, end, word, next)) {
            ++lineNumber;
            p = next;
            sum += word;
            sinceChecksum += word;
            if (!put(word))
                return false;
            continue;
        }
        const char* eol = static_cast<const char*>(memchr(p, '\n', size_t(end - p)));
        const char* lineEnd = eol ? eol : end;
        ++lineNumber;
        const char* b = p;
        const char* e = lineEnd;
        p = eol ? eol + 1 : end;
        while (b < e && isBlank(*b))
            ++b;
        while (e > b && isBlank(e[-1]))
            --e;
        // A blank line holds no word (reading it as 0 would replace data).
        if (b == e)
            continue;
        if (!readHexWord(b, e, word)) {
            const QByteArray line = QByteArray::fromRawData(b, int(e - b));
            if (line.startsWith("#$")) {
                const QList<QByteArray> parts = line.split('=');
                if (parts.size() != 2) {
                    logger_.error("%s: %s: %s \"=\", #$NAME=VALUE expected", place().constData(),
                                  shownField(fieldText(parts[0])).constData(), parts.size() < 2 ? "no" : "a second");
                    logger_.error("invalid line %d", lineNumber);
                    return false;
                }
                flush();
                const QString name = QString::fromUtf8(parts[0].mid(2));
                const QString value = QString::fromUtf8(parts[1]);
                quint32 bootSector = 0;
                bool named = false;
                if (name == QLatin1String(kBootSector) &&
                    !readBootSector(logger_, place(), fieldText(parts[1]), bootSector, named))
                    return false;
                params.insert(name, value);
                continue;
            }
            if (line.startsWith("#checksum=")) {
                flush();
                const QString text = fieldText(line.mid(10));
                quint32 stated = 0;
                // An empty checksum is as a missing one: nothing to check.
                const bool empty = blankNumberText(text);
                if (!empty && !readNumberField(logger_, place(), "checksum", text, stated, 0xFFFFFFFFu, Notation::Hex))
                    return false;
                // An edited word is refused, as a flasher would refuse it.
                if (!empty && stated != sum && stated != sinceChecksum) {
                    if (checked)
                        logger_.error("%s: bad checksum %08x, the words sum to %08x, %08x since the previous checksum",
                                      place().constData(), stated, sum, sinceChecksum);
                    else
                        logger_.error("%s: bad checksum %08x, the words sum to %08x", place().constData(), stated,
                                      sum);
                    return false;
                }
                sinceChecksum = 0;
                checked = true;
                continue;
            }
            if (line.startsWith('@')) {
                flush();
                if (!readNumberField(logger_, place(), "address", fieldText(line.mid(1)), address,
                                     0xFFFFFFFFu, Notation::Hex))
                    return false;
                continue;
            }
            // Leading zeros may make a word longer than eight digits.
            if (!readNumberField(logger_, place(), "word", fieldText(line), word, 0xFFFFFFFFu,
                                 Notation::Hex))
                return false;
        }
        sum += word;
        sinceChecksum += word;
        if (!put(word))
            return false;
    }
    flush();
    store();
    return true;
}

void LodFile::dropIndex()
{
    // A copy held on would keep every replaced packet alive, and make each
    // change copy the whole map.
    indexed_ = QMap<uint, QByteArray>();
    covered_.clear();
    apart_ = true;
}

void LodFile::mergePackets()
{
    dropIndex();
    QMap<uint, QByteArray> merged;
    bool haveRun = false;
    quint32 runStart = 0;
    QByteArray run;
    for (auto it = packets.constBegin(); it != packets.constEnd(); ++it) {
        if (it.value().isEmpty())
            continue;
        if (haveRun && it.key() == quint32(runStart + quint32(run.size()))) {
            run.append(it.value());
            continue;
        }
        if (haveRun)
            merged.insert(runStart, run);
        runStart = it.key();
        run = it.value();
        haveRun = true;
    }
    if (haveRun)
        merged.insert(runStart, run);
    packets = merged;
}

void LodFile::patchBootSector()
{
    quint32 bootSector = 0;
    bool named = false;
    if (!readBootSector(logger_, "lod parameter", params.value(kBootSector), bootSector, named) || !named)
        return;
    dropIndex();
    for (auto it = packets.begin(); it != packets.end(); ++it) {
        if ((it.key() & 0xFFFFFF) != (bootSector & 0xFFFFFF))
            continue;
        logger_.debug("lod find boot sector at 0x%x", bootSector);
        QByteArray& data = it.value();
        if (data.size() >= 4)
            ByteWriter::putU32(data.data(), kBootMagic);
        return;
    }
}

bool LodFile::readBootSector(const Logger& log, const QByteArray& place, const QString& value, quint32& address,
                             bool& named)
{
    // An empty value names no boot sector, as an absent one.
    named = !blankNumberText(value);
    return !named || readNumberField(log, place, kBootSector, value, address);
}

bool LodFile::addPacket(quint32 address, const QByteArray& data)
{
    if (data.isEmpty())
        return true;
    if (address % 4 != 0) {
        logger_.error("lod packet address should be word aligned");
        return false;
    }
    if (data.size() % 4 != 0) {
        logger_.error("lod packet size should be word aligned");
        return false;
    }
    const quint64 newEnd = quint64(address) + quint64(data.size());
    if (newEnd > kAddressSpace) {
        logger_.error("lod packet runs past 0xffffffff");
        return false;
    }
    // Loaded files may hold overlapping packets, so the test is against the
    // ranges they cover together, not only the neighbours.
    if (!packets.isSharedWith(indexed_)) {
        // Packets apart from each other, none empty (as addPacket keeps
        // them), are their own index: only the one starting last below the
        // new end can reach into it.
        covered_.clear();
        apart_ = true;
        quint64 reach = 0;
        for (auto it = packets.constBegin(); apart_ && it != packets.constEnd(); ++it) {
            ++overlapSteps_;
            apart_ = !it.value().isEmpty() && it.key() >= reach;
            reach = quint64(it.key()) + quint64(it.value().size());
        }
        bool open = false;
        quint32 from = 0;
        quint64 to = 0;
        for (auto it = packets.constBegin(); !apart_ && it != packets.constEnd(); ++it) {
            ++overlapSteps_;
            if (it.value().isEmpty())
                continue;
            const quint64 packetEnd = quint64(it.key()) + quint64(it.value().size());
            if (open && it.key() <= to) {
                to = std::max(to, packetEnd);
                continue;
            }
            if (open)
                covered_.insert(from, to);
            open = true;
            from = it.key();
            to = packetEnd;
        }
        if (open)
            covered_.insert(from, to);
    }
    // The range starting last below the new end is the only one that can
    // reach into it.
    ++overlapSteps_;
    bool overlap = false;
    if (apart_) {
        // Looked up through a const reference: a non-const lookup would copy
        // the map while `indexed_` shares it.
        const QMap<uint, QByteArray>& map = packets;
        auto below = newEnd > 0xFFFFFFFFu ? map.constEnd() : map.lowerBound(quint32(newEnd));
        overlap = below != map.constBegin() &&
                  quint64(std::prev(below).key()) + quint64(std::prev(below).value().size()) > address;
    } else {
        auto below = newEnd > 0xFFFFFFFFu ? covered_.constEnd() : covered_.lowerBound(quint32(newEnd));
        overlap = below != covered_.constBegin() && std::prev(below).value() > address;
    }
    if (overlap) {
        logger_.error("lod packet overlap");
        return false;
    }
    // Let go of the old copy first, or the insert would copy the map.
    indexed_ = QMap<uint, QByteArray>();
    packets.insert(address, data);
    if (!apart_)
        covered_.insert(address, newEnd);
    indexed_ = packets;
    return true;
}

namespace {

// The text in pieces of about kPiece bytes, each handed to `flush`: a large
// image is never held twice, once as words and once as text. Words are
// formatted through a table of digit pairs rather than printf, which costs
// more than the rest of the work together.
class LodTextWriter
{
public:
    static constexpr int kPiece = 1 << 20;

    // `expected`: about how long the whole text is; a small one gets no
    // room for a whole piece.
    LodTextWriter(bool upperCase, const std::function<void(const QByteArray&)>& flush, quint64 expected)
        : digits_(upperCase ? "0123456789ABCDEF" : "0123456789abcdef"), flush_(flush)
    {
        for (int i = 0; i < 256; ++i) {
            pairs_[2 * i] = digits_[i >> 4];
            pairs_[2 * i + 1] = digits_[i & 15];
        }
        buffer_.reserve(int(std::min<quint64>(expected, kPiece) + 64));
    }

    void append(const QByteArray& bytes)
    {
        buffer_.append(bytes);
        flushIfFull();
    }
    // "@XXXXXXXX\n" or "XXXXXXXX\n".
    void hexLine(quint32 value, char lead = 0)
    {
        char line[10];
        char* p = line;
        if (lead)
            *p++ = lead;
        for (int shift = 24; shift >= 0; shift -= 8) {
            const int b = int((value >> shift) & 0xFF);
            *p++ = pairs_[2 * b];
            *p++ = pairs_[2 * b + 1];
        }
        *p++ = '\n';
        buffer_.append(line, int(p - line));
        flushIfFull();
    }
    // One line per little-endian word of data[0, length), adding to `sum`.
    void words(const char* data, int length, quint32& sum)
    {
        for (int i = 0; i + 4 <= length;) {
            // A run of words straight into the room the buffer has.
            const int room = (kPiece + 63 - buffer_.size()) / 9;
            const int n = std::max(1, std::min(room, (length - i) / 4));
            const int at = buffer_.size();
            buffer_.resize(at + 9 * n);
            char* p = buffer_.data() + at;
            for (int k = 0; k < n; ++k, i += 4) {
                const quint32 word = ByteReader::u32At(data + i);
                sum += word;
                for (int shift = 24; shift >= 0; shift -= 8) {
                    const int b = int((word >> shift) & 0xFF);
                    *p++ = pairs_[2 * b];
                    *p++ = pairs_[2 * b + 1];
                }
                *p++ = '\n';
            }
            flushIfFull();
        }
    }
    void finish()
    {
        if (!buffer_.isEmpty())
            flush_(buffer_);
        buffer_.clear();
    }

private:
    void flushIfFull()
    {
        if (buffer_.size() >= kPiece) {
            flush_(buffer_);
            buffer_.resize(0);
        }
    }

    const char* digits_;
    char pairs_[512];
    std::function<void(const QByteArray&)> flush_;
    QByteArray buffer_;
};

} // namespace

quint32 LodFile::writeText(bool upperCase, const std::function<void(const QByteArray&)>& flush) const
{
    // A line per word, an address line per packet and flash chunk.
    quint64 expected = 0;
    for (auto it = params.constBegin(); it != params.constEnd(); ++it)
        expected += quint64(it.key().size() + it.value().size()) + 4;
    for (const QByteArray& data : packets)
        expected += quint64(data.size()) / 4 * 9 + (quint64(data.size()) / 0x10000 + 1) * 10;
    LodTextWriter out(upperCase, flush, expected);
    for (auto it = params.constBegin(); it != params.constEnd(); ++it)
        out.append(QString("#$%1=%2\n").arg(it.key(), it.value()).toUtf8());

    quint32 checksum = 0;
    const QByteArray erased = upperCase ? "FFFFFFFF\n" : "ffffffff\n";
    for (auto it = packets.constBegin(); it != packets.constEnd(); ++it) {
        const quint32 address = it.key();
        const QByteArray& data = it.value();
        if (!isFlashWindow(address)) {
            out.hexLine(address, '@');
            out.words(data.constData(), data.size(), checksum);
            continue;
        }
        quint32 chunkAddress = address;
        int position = 0;
        while (position < data.size()) {
            const int remaining = data.size() - position;
            int length;
            if ((chunkAddress & 0xFFFF) == 0 && remaining >= 0x10000)
                length = 0x10000;
            else
                length = std::min(remaining, 0x1000);
            out.hexLine(chunkAddress, '@');
            out.words(data.constData() + position, length, checksum);
            if (length < 0x1000) {
                // Pad the last chunk with erased flash words to its 4 KiB boundary.
                // (chunk addresses stay 4 KiB aligned in a flash window)
                for (int pad = length & ~3; pad < 0x1000; pad += 4) {
                    checksum += 0xFFFFFFFFu;
                    out.append(erased);
                }
            }
            chunkAddress += quint32(length);
            position += length;
        }
    }
    out.append(QByteArray("#checksum="));
    out.hexLine(checksum);
    out.finish();
    return checksum;
}

QByteArray LodFile::text(bool upperCase, quint32* checksumOut) const
{
    QByteArray out;
    const quint32 checksum = writeText(upperCase, [&](const QByteArray& piece) { out.append(piece); });
    if (checksumOut)
        *checksumOut = checksum;
    return out;
}

bool LodFile::save(const QString& path, bool upperCase, qint64* size) const
{
    OutputFile out(path);
    if (!out.open()) {
        logger_.error("failed to open %s for write%s", path.toUtf8().constData(), errorCause(out.error()).constData());
        return false;
    }
    qint64 written = 0;
    writeText(upperCase, [&](const QByteArray& piece) {
        out.write(piece);
        written += piece.size();
    });
    if (size)
        *size = written;
    if (!out.commit()) {
        logger_.error("failed to write %s%s", path.toUtf8().constData(), errorCause(out.error()).constData());
        return false;
    }
    return true;
}
