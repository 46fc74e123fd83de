/*
 * Packs a buffer into an lzmar stream and back: an 8-byte header, then for each block a record of
 * its coded size, the 32-bit sum of its raw bytes and the coded bytes, zero-padded to a multiple
 * of 8. lzmarCompress cuts the input into blockSize pieces and runs one encoder over them;
 * lzmarDecompressTo checks the header and each record, decodes each block into gUnpacked and
 * passes it to a sink, on which lzmarDecompress and the piece functions build. gPacked and
 * gUnpacked are single file-level areas shared by every call that codes through them.
 */
#include "LzmarCodec.h"

#include "ByteReader.h"
#include "ByteWriter.h"
#include "Format.h"
#include "LzmarDecoder.h"
#include "LzmarEncoder.h"

#include <cstring>

namespace {

// Header: raw size at offset 0, block size in KiB at 4, the format byte at 6 and the encoder's
// properties byte at 7.
constexpr int kStreamHeaderSize = 8;
// Each record starts with the coded size and the sum of the block's raw bytes.
constexpr int kRecordHeaderSize = 8;
constexpr quint8 kFormatByte = 1;
// Largest expansion kept in one QByteArray, a little below 2 GiB.
constexpr quint32 kMaxRawSize = 0x7FFF0000u;

// The working areas: coded bytes of the block in hand and its raw bytes.
quint8 gPacked[kLzmarAreaSize];
quint8 gUnpacked[kLzmarAreaSize];

// Next multiple of 8: 13 gives 16, 16 stays 16.
quint32 roundUp8(quint32 n) { return (n + 7) & ~7u; }

} // namespace

bool lzmarValidBlockSize(qint64 blockSize)
{
    // Whole KiB from 1 KiB up to kLzmarMaxBlockSize: 65536 passes, 1500 does not.
    return blockSize >= 1024 && blockSize <= kLzmarMaxBlockSize && blockSize % 1024 == 0;
}

QByteArray lzmarCompress(const char* data, int size, int blockSize)
{
    // An empty input or a bad block size gives an empty array, the same result as a failed
    // encoding.
    if (size <= 0 || !lzmarValidBlockSize(blockSize))
        return QByteArray();
    QByteArray stream;
    const quint8* raw = reinterpret_cast<const quint8*>(data);
    // One encoder for every block: its tables are taken and first touched
    // once, not once per block.
    LzmarEncoderProps props;
    props.level = 5;
    LzmarEncoder encoder;
    if (encoder.setProperties(props) != LzmarOk)
        return QByteArray();
    for (int offset = 0; offset < size; offset += blockSize) {
        const int n = qMin(blockSize, size - offset);
        // In, the room in gPacked; out, the coded size of this block.
        size_t packed = kLzmarAreaSize;
        if (encoder.encodeBuffer(gPacked, &packed, raw + offset, size_t(n)) != LzmarOk)
            return QByteArray();
        // Written once, before the first record; the block size is stored in KiB, so 65536 is kept
        // as 64.
        if (offset == 0) {
            ByteWriter::appendU32(stream, quint32(size));
            char head[4];
            ByteWriter::putU16(head, quint16(blockSize >> 10));
            head[2] = char(kFormatByte);
            head[3] = char(encoder.propertiesByte());
            stream.append(head, 4);
        }
        quint32 sum = 0;
        for (int i = 0; i < n; ++i)
            sum += raw[offset + i];
        ByteWriter::appendU32(stream, quint32(packed));
        ByteWriter::appendU32(stream, sum);
        stream.append(reinterpret_cast<const char*>(gPacked), int(packed));
        // Zero padding up to a multiple of 8: 13 coded bytes get 3.
        stream.append(int(roundUp8(quint32(packed)) - packed), '\0');
    }
    return stream;
}

QByteArray lzmarCompress(const QByteArray& data, int blockSize)
{
    return lzmarCompress(data.constData(), data.size(), blockSize);
}

namespace {

// One coded block of packedSize bytes at `packed` into rawSize bytes at
// `out`; bytes at or past packedSize read as the zero padding.
bool decodeBlockAt(const quint8* packed, quint32 packedSize, quint32 rawSize, quint8 propertiesByte, quint8* out)
{
    // Fewer than 5 coded bytes, or either size past the area, is refused before decoding.
    if (packedSize < 5 || packedSize > quint32(kLzmarAreaSize) || rawSize > quint32(kLzmarAreaSize))
        return false;
    // The stream keeps only the properties byte, so the decoder's 5-byte properties are rebuilt
    // with the fixed lzmar window size.
    quint8 props[5] = {propertiesByte, 0, 0, 0, 0};
    ByteWriter::putU32(props + 1, lzmar::kWindowSize);
    LzmarDecoder decoder(props, packed, packedSize);
    return decoder.decodeBlock(rawSize, out, lzmar::kMaxTokens) == 0;
}

} // namespace

// Decodes whatever gPacked holds into gUnpacked; a negative raw size is refused.
bool lzmaDecodeBlock(quint32 packedSize, int rawSize, quint8 propertiesByte)
{
    if (rawSize < 0)
        return false;
    return decodeBlockAt(gPacked, packedSize, quint32(rawSize), propertiesByte, gUnpacked);
}

bool lzmarDecompressTo(const QByteArray& stream, const std::function<bool(const char*, int)>& sink,
                       QByteArray* problem)
{
    QByteArray unused;
    QByteArray& why = problem ? *problem : unused;
    why.clear();
    const quint32 size = quint32(stream.size());
    if (size < quint32(kStreamHeaderSize)) {
        why = formatByteArray("offset 0: the file ends at %u bytes, a header of %d bytes expected", size,
                                   kStreamHeaderSize);
        return false;
    }
    const uchar* s = reinterpret_cast<const uchar*>(stream.constData());
    const quint32 rawSize = ByteReader::u32At(s);
    // KiB to bytes; 65535 KiB still fits in 32 bits.
    const quint32 blockSize = quint32(ByteReader::u16At(s + 4)) * 1024;
    const quint8 properties = s[7];
    // A raw size of 0 is refused, and lzmarCompress never writes one.
    if (rawSize == 0 || rawSize > kMaxRawSize) {
        why = formatByteArray("offset 0: raw size %u, 1 to %u expected", rawSize, kMaxRawSize);
        return false;
    }
    if (blockSize == 0 || blockSize > quint32(kLzmarAreaSize)) {
        why = formatByteArray("offset 4: block size %u KiB, 1 to %d expected", blockSize / 1024,
                                   kLzmarAreaSize / 1024);
        return false;
    }

    quint64 pos = kStreamHeaderSize;
    quint32 remaining = rawSize;
    // Runs until the header's raw size is used up; bytes after the last needed record are not
    // read.
    for (quint32 block = 0; remaining > 0; ++block) {
        if (pos + kRecordHeaderSize > size) {
            why = formatByteArray("offset %llu: the file ends before block %u, %u raw bytes short", pos, block,
                                       remaining);
            return false;
        }
        const quint32 packed = ByteReader::u32At(s + pos);
        if (packed > quint32(kLzmarAreaSize) || pos + kRecordHeaderSize + packed > size) {
            why = formatByteArray("offset %llu: block %u of %u coded bytes runs past the end of the file "
                                       "(%u bytes)",
                                       pos, block, packed, size);
            return false;
        }
        pos += kRecordHeaderSize;
        // Decoded where it lies: the decoder reads the missing padding of a
        // last record as zeros by itself.
        const quint8* coded = s + pos;
        // The padding is skipped unread; a missing pad on the last record is met only by the next
        // header check, which the loop never reaches once remaining is 0.
        pos += roundUp8(packed);

        // Into the small area, which stays in the cache, and on from there.
        const quint32 n = qMin(blockSize, remaining);
        if (!decodeBlockAt(coded, packed, n, properties, gUnpacked)) {
            why = formatByteArray("offset %llu: block %u does not decode to its %u raw bytes",
                                       quint64(coded - s) - kRecordHeaderSize, block, n);
            return false;
        }
        // A sink that returns false stops the decoding with the problem left empty.
        if (!sink(reinterpret_cast<const char*>(gUnpacked), int(n)))
            return false;
        remaining -= n;
    }
    return true;
}

QByteArray lzmarDecompress(const QByteArray& stream, QByteArray* problem)
{
    QByteArray out;
    // Room for the claimed size, bounded: a false claim costs no more than this.
    if (stream.size() >= kStreamHeaderSize) {
        const quint32 rawSize = ByteReader::u32At(stream.constData());
        // At most 64 MiB is reserved up front; the rest grows as blocks arrive.
        out.reserve(int(qMin<quint32>(qMin(rawSize, kMaxRawSize), 64u << 20)));
    }
    const bool ok = lzmarDecompressTo(stream, [&](const char* data, int n) {
        out.append(data, n);
        return true;
    }, problem);
    // Any failure returns an empty array, which no accepted stream decodes to since raw size 0 is
    // refused.
    return ok ? out : QByteArray();
}

QList<QByteArray> lzmarCompressPieces(const QByteArray& data, int pieceSize, int blockSize)
{
    QList<QByteArray> pieces;
    if (pieceSize <= 0)
        return pieces;
    // Each piece is a stream of its own: 10 MiB in 4 MiB pieces gives 4, 4 and 2 MiB; empty data
    // gives an empty list.
    for (int offset = 0; offset < data.size(); offset += qMin(pieceSize, data.size() - offset)) {
        QByteArray stream = lzmarCompress(data.constData() + offset, qMin(pieceSize, data.size() - offset), blockSize);
        if (stream.isEmpty())
            return QList<QByteArray>();
        pieces.append(stream);
    }
    return pieces;
}

QByteArray lzmarDecompressPieces(const QList<QByteArray>& pieces, int* failed, QByteArray* problem)
{
    QByteArray out;
    for (int i = 0; i < pieces.size(); ++i) {
        QByteArray raw = lzmarDecompress(pieces.at(i), problem);
        // An empty result means that piece failed, with problem already set by lzmarDecompress;
        // otherwise the total may pass kMaxRawSize and problem is set here.
        if (!raw.isEmpty() && quint64(out.size()) + quint64(raw.size()) > kMaxRawSize && problem)
            *problem = formatByteArray("offset 0: the pieces up to this one hold more than %u raw bytes",
                                            kMaxRawSize);
        if (raw.isEmpty() || quint64(out.size()) + quint64(raw.size()) > kMaxRawSize) {
            // failed gets the index of the piece that stopped the join.
            if (failed)
                *failed = i;
            return QByteArray();
        }
        out.append(raw);
    }
    return out;
}
