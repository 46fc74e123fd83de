#include "LzmaBuffer.h"

#include "ByteReader.h"
#include "ByteWriter.h"
#include "CoderMemory.h"
#include "LargeBuffer.h"

#include <LzmaDec.h>
#include <LzmaEnc.h>

#include <cstdlib>
#include <cstring>

namespace {

// The coder settings every buffer is written with.
struct LzmaCoderDefaults
{
    int algorithm;
    int dictionaryLog;
    int fastBytes;
    int lc, lp, pb;
};
constexpr LzmaCoderDefaults lzmaCoderDefaults = {2, 25, 255, 3, 0, 2};

constexpr int kHeadSize = LZMA_PROPS_SIZE + 8;
constexpr quint64 kUnknownSize = ~quint64(0);
// Largest expansion kept in one QByteArray, a little below 2 GiB.
constexpr quint64 kMaxDecodedSize = 0x7FFF0000u;
constexpr quint64 kLeastOutputSize = 1 << 16;
// LZMA codes at most about 7,000 bytes per coded byte (a run of one value
// in repeated matches of 273 bytes, each near 0.3 bits), so a declared
// size beyond this many bytes per coded byte cannot be true.
constexpr quint64 kMaxExpansion = 8192;

// Each coder's tables and window, placed by memory of its own.
struct CoderAlloc
{
    ISzAlloc vt = {allocHook, freeHook};
    CoderMemory memory;

    static void* allocHook(void* p, size_t size) { return static_cast<CoderAlloc*>(p)->memory.alloc(size); }
    static void freeHook(void*, void* address) { CoderMemory::release(address); }
};

struct InStream
{
    ISeqInStream vt;
    const char* data;
    size_t size;
    size_t pos;
};

SRes inRead(void* p, void* buf, size_t* size)
{
    InStream* s = static_cast<InStream*>(p);
    size_t n = qMin(*size, s->size - s->pos);
    std::memcpy(buf, s->data + s->pos, n);
    s->pos += n;
    *size = n;
    return SZ_OK;
}

struct OutStream
{
    ISeqOutStream vt;
    QByteArray* out;
};

size_t outWrite(void* p, const void* buf, size_t size)
{
    OutStream* s = static_cast<OutStream*>(p);
    if (quint64(s->out->size()) + size > kMaxDecodedSize)
        return 0;
    s->out->append(static_cast<const char*>(buf), int(size));
    return size;
}

void setLzmaEncoderProperties(CLzmaEncProps* props, int inputSize, quint32 window)
{
    LzmaEncProps_Init(props);
    props->level = 5;
    props->dictSize = qMin(window, 1u << lzmaCoderDefaults.dictionaryLog);
    // The window need not exceed the input: same stream, far less memory.
    props->reduceSize = UInt32(inputSize);
    props->lc = lzmaCoderDefaults.lc;
    props->lp = lzmaCoderDefaults.lp;
    props->pb = lzmaCoderDefaults.pb;
    props->algo = lzmaCoderDefaults.algorithm > 0 ? 1 : 0;
    props->fb = lzmaCoderDefaults.fastBytes;
    props->btMode = 1;
    props->numHashBytes = 4;
    props->writeEndMark = 0;
    props->numThreads = 1;
}

int lzmaEncodeStream(CLzmaEncHandle enc, ISzAlloc* alloc, const char* data, int size, QByteArray& out)
{
    char head[kHeadSize];
    head[0] = char((lzmaCoderDefaults.pb * 5 + lzmaCoderDefaults.lp) * 9 + lzmaCoderDefaults.lc);
    ByteWriter::putU32(head + 1, quint32(1u << lzmaCoderDefaults.dictionaryLog));
    ByteWriter::putU64(head + LZMA_PROPS_SIZE, quint64(size));
    out.append(head, kHeadSize);

    InStream in = {{inRead}, data, size_t(size), 0};
    OutStream os = {{outWrite}, &out};
    return LzmaEnc_Encode(enc, &os.vt, &in.vt, nullptr, alloc, alloc) == SZ_OK ? 0 : -1;
}

bool lzmaDecodeStream(CLzmaDec* dec, const uchar* src, size_t srcSize, quint64 declared, QByteArray& buf)
{
    const bool known = declared != kUnknownSize;
    if (known && declared > kMaxDecodedSize)
        return false;
    const quint64 target = known ? declared : kMaxDecodedSize;

    LzmaDec_Init(dec);
    // Sized once from the declared size, so that nothing is copied as the
    // output grows. A size that the coded bytes cannot hold only sets a
    // start, and so does a stream without a size (from four times its coded
    // bytes); the buffer then doubles as the data proves it.
    const quint64 start = known ? qMin(target, qMax(kLeastOutputSize, quint64(srcSize) * kMaxExpansion))
                                : qMin(target, qMax(kLeastOutputSize, quint64(srcSize) * 4));
    buf.resize(int(start));
    adviseLargeBuffer(buf.data(), buf.size());
    dec->dic = reinterpret_cast<Byte*>(buf.data());
    dec->dicBufSize = SizeT(buf.size());
    dec->dicPos = 0;
    size_t inPos = kHeadSize;
    for (;;) {
        if (known && dec->dicPos == declared)
            break;
        if (dec->dicPos == dec->dicBufSize) {
            // Room runs out: grow; references never wrap since nothing is dropped.
            quint64 grown = qMin<quint64>(target, quint64(buf.size()) * 2);
            if (grown <= quint64(buf.size()))
                return false;
            buf.resize(int(grown));
            adviseLargeBuffer(buf.data(), buf.size());
            dec->dic = reinterpret_cast<Byte*>(buf.data());
            dec->dicBufSize = SizeT(buf.size());
        }
        SizeT inLen = srcSize - inPos;
        const SizeT before = dec->dicPos;
        ELzmaStatus status;
        if (LzmaDec_DecodeToDic(dec, dec->dicBufSize, src + inPos, &inLen, LZMA_FINISH_ANY, &status) != SZ_OK)
            return false;
        inPos += inLen;
        if (status == LZMA_STATUS_FINISHED_WITH_MARK) {
            if (known && dec->dicPos != declared)
                return false;
            break;
        }
        if (known && dec->dicPos == declared)
            break;
        if (status == LZMA_STATUS_NEEDS_MORE_INPUT || (inLen == 0 && dec->dicPos == before))
            return false;
    }
    buf.resize(int(dec->dicPos));
    return true;
}

} // namespace

int lzmaCompress(const char* data, int size, QByteArray& out)
{
    return lzmaCompress(data, size, out, 1u << lzmaCoderDefaults.dictionaryLog);
}

int lzmaCompress(const char* data, int size, QByteArray& out, quint32 window)
{
    if (size < 0)
        return -1;
    CoderAlloc alloc;
    CLzmaEncHandle enc = LzmaEnc_Create(&alloc.vt);
    if (!enc)
        return -1;
    CLzmaEncProps props;
    setLzmaEncoderProperties(&props, size, qMax<quint32>(window, 1u << 12));
    QByteArray result;
    int rc = LzmaEnc_SetProps(enc, &props) == SZ_OK ? lzmaEncodeStream(enc, &alloc.vt, data, size, result) : -1;
    LzmaEnc_Destroy(enc, &alloc.vt, &alloc.vt);
    if (rc == 0)
        out = result;
    return rc;
}

int lzmaDecompress(const char* data, int size, QByteArray& out)
{
    if (size < kHeadSize)
        return -1;
    const uchar* src = reinterpret_cast<const uchar*>(data);
    static const uchar kRefused[LZMA_PROPS_SIZE] = {0xFF, 0x4C, 0x5A, 0x4D, 0x41};
    if (std::memcmp(src, kRefused, LZMA_PROPS_SIZE) == 0)
        return -1;
    CLzmaDec dec;
    LzmaDec_Construct(&dec);
    // Only the probabilities are allocated; the output is our own buffer.
    CoderAlloc alloc;
    if (LzmaDec_AllocateProbs(&dec, src, LZMA_PROPS_SIZE, &alloc.vt) != SZ_OK)
        return -1;
    const quint64 declared = ByteReader::u64At(src + LZMA_PROPS_SIZE);
    QByteArray buf;
    bool ok = lzmaDecodeStream(&dec, src, size_t(size), declared, buf);
    LzmaDec_FreeProbs(&dec, &alloc.vt);
    if (!ok)
        return -1;
    out = buf;
    return 0;
}
