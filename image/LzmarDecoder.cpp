#include "LzmarDecoder.h"

#include <cstring>

using namespace lzmar;

// The decoding loop lives in these; one loop body keeps the coder in registers.
#define KORVEX_HOT __attribute__((always_inline)) inline

// The range decoder's registers, copied out of the decoder for a run of
// bits so that the compiler keeps them in registers.
struct LzmarDecoder::Cursor
{
    const quint8* packed;
    quint32 packedSize;
    quint32 pos;
    quint32 range;
    quint32 code;
    unsigned state;
    quint32 reps[kNumReps];
    quint16* probs;

    explicit Cursor(LzmarDecoder& d)
        : packed(d.packed_), packedSize(d.packedSize_), pos(d.pos_), range(d.range_), code(d.code_),
          state(d.state_), reps{d.reps_[0], d.reps_[1], d.reps_[2], d.reps_[3]}, probs(d.probs_.data())
    {
    }
    void storeTo(LzmarDecoder& d) const
    {
        d.pos_ = pos;
        d.range_ = range;
        d.code_ = code;
        d.state_ = state;
        for (int i = 0; i < kNumReps; ++i)
            d.reps_[i] = reps[i];
    }

    // Bytes at or past the coded size read as the zero padding.
    quint8 nextByte()
    {
        quint8 b = pos < packedSize ? packed[pos] : 0;
        ++pos;
        return b;
    }
    void normalize()
    {
        // Without a jump: whether a byte is due follows the coded bits.
        const quint32 b = pos < packedSize ? packed[pos] : 0;
        const unsigned due = range < kTopValue;
        const unsigned shift = due << 3;
        range <<= shift;
        code = (code << shift) | (b & (0u - due));
        pos += due;
    }
    KORVEX_HOT unsigned bit(quint16* prob)
    {
        normalize();
        quint32 p = *prob;
        quint32 bound = (range >> kProbBits) * p;
        if (code < bound) {
            range = bound;
            *prob = quint16(p + ((kProbTotal - p) >> kMoveBits));
            return 0;
        }
        range -= bound;
        code -= bound;
        *prob = quint16(p - (p >> kMoveBits));
        return 1;
    }
    unsigned directBit()
    {
        normalize();
        range >>= 1;
        if (code >= range) {
            code -= range;
            return 1;
        }
        return 0;
    }
    KORVEX_HOT quint32 tree(quint16* p, int bits)
    {
        quint32 m = 1;
        for (int i = 0; i < bits; ++i)
            m = (m << 1) | bit(p + m);
        return m - (1u << bits);
    }
    quint32 reverseTree(quint16* p, int bits)
    {
        quint32 m = 1, symbol = 0;
        for (int i = 0; i < bits; ++i) {
            unsigned b = bit(p + m);
            m = (m << 1) | b;
            symbol |= b << i;
        }
        return symbol;
    }
    KORVEX_HOT quint32 length()
    {
        if (bit(probs + kLenChoice) == 0)
            return kMatchMinLen + tree(probs + kLenLow, kLenLowBits);
        if (bit(probs + kLenChoice2) == 0)
            return kMatchMinLen + kLenLowSymbols + tree(probs + kLenMid, kLenMidBits);
        return kMatchMinLen + kLenLowSymbols + kLenMidSymbols + tree(probs + kLenHigh, kLenHighBits);
    }

    // One token; see LzmarDecoder::decodeToken.
    KORVEX_HOT bool token(quint32* value)
    {
        const unsigned s = state;
        if (bit(probs + kIsMatch + (s << 4)) == 0) {
            *value = tree(probs + kLiteral, 8);
            state = kLiteralNext[s];
            return false;
        }
        if (bit(probs + kIsRep + s) == 0) {
            quint32 len = length();
            quint32 slot = tree(probs + kPosSlot + (lenToPosState(len) << kNumPosSlotBits), kNumPosSlotBits);
            quint32 distance;
            if (slot < kStartPosModelIndex) {
                distance = slot;
            } else {
                unsigned footerBits = (slot >> 1) - 1;
                distance = (2 | (slot & 1)) << footerBits;
                if (slot < kEndPosModelIndex) {
                    distance += reverseTree(probs + kSpecPos + distance - slot - 1, int(footerBits));
                } else {
                    quint32 direct = 0;
                    for (unsigned i = 0; i < footerBits - kNumAlignBits; ++i)
                        direct = (direct << 1) | directBit();
                    distance += direct << kNumAlignBits;
                    distance += reverseTree(probs + kAlignCoder, kNumAlignBits);
                }
            }
            reps[3] = reps[2];
            reps[2] = reps[1];
            reps[1] = reps[0];
            // The end marker's distance 0xFFFFFFFF wraps to 0 here, which
            // the block test refuses.
            reps[0] = distance + 1;
            state = kMatchNext[s];
            *value = len;
            return true;
        }
        if (bit(probs + kIsRepG0 + s) == 0) {
            if (bit(probs + kIsRep0Long + (s << 4)) == 0) {
                state = kShortRepNext[s];
                *value = 1;
                return true;
            }
        } else {
            quint32 distance;
            if (bit(probs + kIsRepG1 + s) == 0) {
                distance = reps[1];
            } else {
                if (bit(probs + kIsRepG2 + s) == 0) {
                    distance = reps[2];
                } else {
                    distance = reps[3];
                    reps[3] = reps[2];
                }
                reps[2] = reps[1];
            }
            reps[1] = reps[0];
            reps[0] = distance;
        }
        *value = length();
        state = kRepNext[s];
        return true;
    }
};

LzmarDecoder::LzmarDecoder(const quint8* properties, const quint8* packed, quint32 packedSize)
    : packed_(packed), packedSize_(packedSize)
{
    // lc, lp and pb only size the table; the stream always uses context 0.
    unsigned d = properties[0];
    unsigned lc = d % 9;
    d /= 9;
    unsigned lp = d % 5;
    probs_.assign(size_t(kLiteral) + (size_t(kLiteralSize) << (lc + lp)), kProbInit);
    // The first coded byte is not used; the next four form the code.
    pos_ = 1;
    for (int i = 0; i < 4; ++i) {
        code_ = (code_ << 8) | (pos_ < packedSize_ ? packed_[pos_] : 0);
        ++pos_;
    }
}

unsigned LzmarDecoder::decodeBit(quint16* prob)
{
    Cursor c(*this);
    unsigned b = c.bit(prob);
    c.storeTo(*this);
    return b;
}

bool LzmarDecoder::decodeToken(quint32* value)
{
    Cursor c(*this);
    bool match = c.token(value);
    c.storeTo(*this);
    return match;
}

int LzmarDecoder::decodeBlock(quint32 rawSize, quint8* out, quint32* tokens, quint32 tokenCapacity)
{
    return decode<true>(rawSize, out, tokens, tokenCapacity);
}

int LzmarDecoder::decodeBlock(quint32 rawSize, quint8* out, quint32 maxTokens)
{
    return decode<false>(rawSize, out, nullptr, maxTokens);
}

template <bool kKeepTokens>
int LzmarDecoder::decode(quint32 rawSize, quint8* out, quint32* tokens, quint32 maxTokens)
{
    pos_ = 5;
    Cursor c(*this);
    quint32 produced = 0;
    quint32 count = 0;
    bool refused = false;
    // One pass: each token goes straight into the output. A match is
    // checked before it is copied, so nothing is written outside
    // [out, out + rawSize) nor read from before out.
    while (produced < rawSize && c.pos <= c.packedSize) {
        if (count >= maxTokens) {
            refused = true;
            break;
        }
        quint32 value;
        if (!c.token(&value)) {
            if (kKeepTokens)
                tokens[count] = value;
            ++count;
            out[produced++] = quint8(value);
            continue;
        }
        const quint32 distance = c.reps[0];
        if (produced == 0 || distance == 0 || distance > produced || distance > kWindowSize
            || value > kMatchMaxLen || value > rawSize - produced) {
            refused = true;
            break;
        }
        if (kKeepTokens)
            tokens[count] = value | (distance << 9);
        ++count;
        quint8* o = out + produced;
        const quint8* from = o - distance;
        produced += value;
        if (distance >= 8 && rawSize - (produced - value) >= ((value + 7) & ~7u)) {
            // Eight bytes at a time: each piece lies wholly behind the one
            // written, and the bytes past the match are written over later.
            for (quint32 i = 0; i < value; i += 8)
                std::memcpy(o + i, from + i, 8);
        } else if (distance == 1) {
            std::memset(o, *from, value);
        } else {
            // A nearer source repeats with the period of the distance.
            for (quint32 i = 0; i < value; ++i)
                o[i] = from[i];
        }
    }
    c.storeTo(*this);
    if (refused || produced != rawSize || quint64(pos_) + 2 < packedSize_)
        return 1;
    return 0;
}
