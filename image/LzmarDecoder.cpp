#include "LzmarDecoder.h"

#include <cstring>

using namespace lzmar;

// The decoding loop lives in these; one loop body keeps the coder in registers.
#define KORVEX_HOT __attribute__((always_inline)) inline

// The range decoder's registers, copied out of the decoder for a run of
// tokens so that the compiler keeps them in registers. The methods come in
// two forms: kNearEnd reads bytes at or past the coded size as the zero
// padding; the other form reads without a check and is used only while
// the end is further away than one token can read.
struct LzmarDecoder::Cursor
{
    // A token has at most 48 bits (is-match, is-repeat, two length choices
    // and 8 length bits, 6 slot bits, 26 direct and 4 align bits), and the
    // normalization before each reads at most one byte; with some margin:
    static constexpr quint32 kFarFromEnd = 64;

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

    // Whether a whole token can be read without looking at the coded size.
    bool farFromEnd() const { return pos < packedSize && packedSize - pos >= kFarFromEnd; }

    template <bool kNearEnd>
    KORVEX_HOT void normalize()
    {
        // Without a jump: whether a byte is due follows the coded bits.
        const quint32 b = (!kNearEnd || pos < packedSize) ? packed[pos] : 0;
        const unsigned due = range < kTopValue;
        const unsigned shift = due << 3;
        range <<= shift;
        code = (code << shift) | (b & (0u - due));
        pos += due;
    }
    // A bit that steers the token: the caller branches on it anyway.
    template <bool kNearEnd>
    KORVEX_HOT unsigned bit(quint16* prob)
    {
        normalize<kNearEnd>();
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
    // A bit inside a tree, where 0 and 1 are equally hard to foresee:
    // computed without a jump. For a 0 the entry gains (total - p) >> 5,
    // for a 1 it loses p >> 5; both are p - ((p - t) >> 5) with an
    // arithmetic shift, t = total - 31 for a 0 and t = 0 for a 1.
    template <bool kNearEnd>
    KORVEX_HOT unsigned treeBit(quint16* prob)
    {
        normalize<kNearEnd>();
        const quint32 p = *prob;
        const quint32 bound = (range >> kProbBits) * p;
        const quint32 one = code >= bound;
        const quint32 mask = 0u - one;
        range = (bound & ~mask) | ((range - bound) & mask);
        code -= bound & mask;
        const qint32 towards = qint32(p) - qint32(~mask & (kProbTotal - (1u << kMoveBits) + 1));
        *prob = quint16(qint32(p) - (towards >> kMoveBits));
        return one;
    }
    template <bool kNearEnd>
    KORVEX_HOT unsigned directBit()
    {
        normalize<kNearEnd>();
        range >>= 1;
        const quint32 one = code >= range;
        code -= range & (0u - one);
        return one;
    }
    template <bool kNearEnd>
    KORVEX_HOT quint32 tree(quint16* p, int bits)
    {
        quint32 m = 1;
        for (int i = 0; i < bits; ++i)
            m = (m << 1) | treeBit<kNearEnd>(p + m);
        return m - (1u << bits);
    }
    template <bool kNearEnd>
    KORVEX_HOT quint32 reverseTree(quint16* p, int bits)
    {
        quint32 m = 1, symbol = 0;
        for (int i = 0; i < bits; ++i) {
            unsigned b = treeBit<kNearEnd>(p + m);
            m = (m << 1) | b;
            symbol |= b << i;
        }
        return symbol;
    }
    template <bool kNearEnd>
    KORVEX_HOT quint32 length()
    {
        if (bit<kNearEnd>(probs + kLenChoice) == 0)
            return kMatchMinLen + tree<kNearEnd>(probs + kLenLow, kLenLowBits);
        if (bit<kNearEnd>(probs + kLenChoice2) == 0)
            return kMatchMinLen + kLenLowSymbols + tree<kNearEnd>(probs + kLenMid, kLenMidBits);
        return kMatchMinLen + kLenLowSymbols + kLenMidSymbols + tree<kNearEnd>(probs + kLenHigh, kLenHighBits);
    }

    // One token; see LzmarDecoder::decodeToken.
    template <bool kNearEnd>
    KORVEX_HOT bool token(quint32* value)
    {
        const unsigned s = state;
        if (bit<kNearEnd>(probs + kIsMatch + (s << 4)) == 0) {
            *value = tree<kNearEnd>(probs + kLiteral, 8);
            state = kLiteralNext[s];
            return false;
        }
        if (bit<kNearEnd>(probs + kIsRep + s) == 0) {
            quint32 len = length<kNearEnd>();
            quint32 slot =
                tree<kNearEnd>(probs + kPosSlot + (lenToPosState(len) << kNumPosSlotBits), kNumPosSlotBits);
            quint32 distance;
            if (slot < kStartPosModelIndex) {
                distance = slot;
            } else {
                unsigned footerBits = (slot >> 1) - 1;
                distance = (2 | (slot & 1)) << footerBits;
                if (slot < kEndPosModelIndex) {
                    distance += reverseTree<kNearEnd>(probs + kSpecPos + distance - slot - 1, int(footerBits));
                } else {
                    quint32 direct = 0;
                    for (unsigned i = 0; i < footerBits - kNumAlignBits; ++i)
                        direct = (direct << 1) | directBit<kNearEnd>();
                    distance += direct << kNumAlignBits;
                    distance += reverseTree<kNearEnd>(probs + kAlignCoder, kNumAlignBits);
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
        if (bit<kNearEnd>(probs + kIsRepG0 + s) == 0) {
            if (bit<kNearEnd>(probs + kIsRep0Long + (s << 4)) == 0) {
                state = kShortRepNext[s];
                *value = 1;
                return true;
            }
        } else {
            quint32 distance;
            if (bit<kNearEnd>(probs + kIsRepG1 + s) == 0) {
                distance = reps[1];
            } else {
                if (bit<kNearEnd>(probs + kIsRepG2 + s) == 0) {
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
        *value = length<kNearEnd>();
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
    unsigned b = c.bit<true>(prob);
    c.storeTo(*this);
    return b;
}

bool LzmarDecoder::decodeToken(quint32* value)
{
    Cursor c(*this);
    bool match = c.token<true>(value);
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
        const bool match = c.farFromEnd() ? c.token<false>(&value) : c.token<true>(&value);
        if (!match) {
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
