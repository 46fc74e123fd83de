#include "LzmarDecoder.h"

using namespace lzmar;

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
    for (int i = 0; i < 4; ++i)
        code_ = (code_ << 8) | nextByte();
}

unsigned LzmarDecoder::decodeBit(quint16* prob)
{
    normalize();
    quint32 bound = (range_ >> kProbBits) * *prob;
    if (code_ < bound) {
        range_ = bound;
        *prob += (kProbTotal - *prob) >> kMoveBits;
        return 0;
    }
    range_ -= bound;
    code_ -= bound;
    *prob -= *prob >> kMoveBits;
    return 1;
}

unsigned LzmarDecoder::decodeDirectBit()
{
    normalize();
    range_ >>= 1;
    if (code_ >= range_) {
        code_ -= range_;
        return 1;
    }
    return 0;
}

quint32 LzmarDecoder::decodeTree(quint16* probs, int bits)
{
    quint32 m = 1;
    for (int i = 0; i < bits; ++i)
        m = (m << 1) | decodeBit(probs + m);
    return m - (1u << bits);
}

quint32 LzmarDecoder::decodeReverseTree(quint16* probs, int bits)
{
    quint32 m = 1, symbol = 0;
    for (int i = 0; i < bits; ++i) {
        unsigned bit = decodeBit(probs + m);
        m = (m << 1) | bit;
        symbol |= bit << i;
    }
    return symbol;
}

quint32 LzmarDecoder::decodeLength()
{
    quint16* p = probs_.data();
    if (decodeBit(p + kLenChoice) == 0)
        return kMatchMinLen + decodeTree(p + kLenLow, kLenLowBits);
    if (decodeBit(p + kLenChoice2) == 0)
        return kMatchMinLen + kLenLowSymbols + decodeTree(p + kLenMid, kLenMidBits);
    return kMatchMinLen + kLenLowSymbols + kLenMidSymbols + decodeTree(p + kLenHigh, kLenHighBits);
}

bool LzmarDecoder::decodeToken(quint32* value)
{
    quint16* p = probs_.data();
    const unsigned state = state_;
    if (decodeBit(p + kIsMatch + (state << 4)) == 0) {
        *value = decodeTree(p + kLiteral, 8);
        state_ = kLiteralNext[state];
        return false;
    }
    if (decodeBit(p + kIsRep + state) == 0) {
        quint32 len = decodeLength();
        quint32 slot = decodeTree(p + kPosSlot + (lenToPosState(len) << kNumPosSlotBits), kNumPosSlotBits);
        quint32 distance;
        if (slot < kStartPosModelIndex) {
            distance = slot;
        } else {
            unsigned footerBits = (slot >> 1) - 1;
            distance = (2 | (slot & 1)) << footerBits;
            if (slot < kEndPosModelIndex) {
                distance += decodeReverseTree(p + kSpecPos + distance - slot - 1, int(footerBits));
            } else {
                quint32 direct = 0;
                for (unsigned i = 0; i < footerBits - kNumAlignBits; ++i)
                    direct = (direct << 1) | decodeDirectBit();
                distance += direct << kNumAlignBits;
                distance += decodeReverseTree(p + kAlign, kNumAlignBits);
            }
        }
        reps_[3] = reps_[2];
        reps_[2] = reps_[1];
        reps_[1] = reps_[0];
        // The end marker's distance 0xFFFFFFFF wraps to 0 here, which the
        // block test refuses.
        reps_[0] = distance + 1;
        state_ = kMatchNext[state];
        *value = len;
        return true;
    }
    if (decodeBit(p + kIsRepG0 + state) == 0) {
        if (decodeBit(p + kIsRep0Long + (state << 4)) == 0) {
            state_ = kShortRepNext[state];
            *value = 1;
            return true;
        }
    } else {
        quint32 distance;
        if (decodeBit(p + kIsRepG1 + state) == 0) {
            distance = reps_[1];
        } else {
            if (decodeBit(p + kIsRepG2 + state) == 0) {
                distance = reps_[2];
            } else {
                distance = reps_[3];
                reps_[3] = reps_[2];
            }
            reps_[2] = reps_[1];
        }
        reps_[1] = reps_[0];
        reps_[0] = distance;
    }
    *value = decodeLength();
    state_ = kRepNext[state];
    return true;
}

int LzmarDecoder::decodeBlock(quint32 rawSize, quint8* out, quint32* tokens, quint32 tokenCapacity)
{
    pos_ = 5;
    quint32 produced = 0;
    quint32 count = 0;
    while (produced < rawSize && pos_ <= packedSize_) {
        if (count >= tokenCapacity)
            return 1;
        quint32 value;
        if (decodeToken(&value)) {
            quint32 distance1 = reps_[0];
            if (produced == 0 || distance1 == 0 || distance1 > produced || distance1 > kWindowSize
                || value > kMatchMaxLen)
                return 1;
            tokens[count++] = value | (distance1 << 9);
            produced += value;
        } else {
            tokens[count++] = value;
            produced += 1;
        }
    }
    if (produced != rawSize || quint64(pos_) + 2 < packedSize_)
        return 1;

    quint8* o = out;
    for (quint32 i = 0; i < count; ++i) {
        quint32 t = tokens[i];
        if (t < 256) {
            *o++ = quint8(t);
        } else {
            quint32 len = t & 511;
            const quint8* from = o - (t >> 9);
            while (len--)
                *o++ = *from++;
        }
    }
    return 0;
}
