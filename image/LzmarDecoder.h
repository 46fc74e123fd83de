#pragma once

#include <QtGlobal>

#include <vector>

// Shared facts of the lzmar coded block: an LZMA stream with 10-bit
// probabilities, lc = lp = pb = 0, plain literals, one length model for
// matches and repeated matches, a 1,024-byte window and no end marker.
namespace lzmar {

constexpr int kProbBits = 10;
constexpr quint16 kProbTotal = 1 << kProbBits;
constexpr quint16 kProbInit = kProbTotal / 2;
constexpr int kMoveBits = 5;
constexpr quint32 kTopValue = 1u << 24;

constexpr quint32 kWindowSize = 1024;
constexpr quint32 kMatchMinLen = 2;
constexpr quint32 kMatchMaxLen = 273;
constexpr int kNumStates = 12;
constexpr int kNumReps = 4;
constexpr int kNumPosStatesMax = 16;
constexpr int kNumLenToPosStates = 4;
constexpr int kNumPosSlotBits = 6;
constexpr quint32 kStartPosModelIndex = 4;
constexpr quint32 kEndPosModelIndex = 14;
constexpr quint32 kNumFullDistances = 1u << (kEndPosModelIndex / 2);
constexpr int kNumAlignBits = 4;
constexpr quint32 kAlignMask = (1u << kNumAlignBits) - 1;
constexpr int kLenLowBits = 3;
constexpr int kLenMidBits = 3;
constexpr int kLenHighBits = 8;
constexpr quint32 kLenLowSymbols = 1u << kLenLowBits;
constexpr quint32 kLenMidSymbols = 1u << kLenMidBits;

// Model table layout (16-bit entries).
constexpr int kIsMatch = 0;
constexpr int kIsRep = kIsMatch + (kNumStates << 4);
constexpr int kIsRepG0 = kIsRep + kNumStates;
constexpr int kIsRepG1 = kIsRepG0 + kNumStates;
constexpr int kIsRepG2 = kIsRepG1 + kNumStates;
constexpr int kIsRep0Long = kIsRepG2 + kNumStates;
constexpr int kPosSlot = kIsRep0Long + (kNumStates << 4);
constexpr int kSpecPos = kPosSlot + (kNumLenToPosStates << kNumPosSlotBits);
constexpr int kAlignCoder = kSpecPos + int(kNumFullDistances - kEndPosModelIndex);
constexpr int kLenCoder = kAlignCoder + (1 << kNumAlignBits);
constexpr int kLenChoice = kLenCoder;
constexpr int kLenChoice2 = kLenChoice + 1;
constexpr int kLenLow = kLenChoice2 + 1;
constexpr int kLenMid = kLenLow + (kNumPosStatesMax << kLenLowBits);
constexpr int kLenHigh = kLenMid + (kNumPosStatesMax << kLenMidBits);
constexpr int kLiteral = kLenHigh + (1 << kLenHighBits);
constexpr int kLiteralSize = 0x300;
static_assert(kLiteral == 1332, "model table layout");

// Successor states.
constexpr quint8 kLiteralNext[kNumStates] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 4, 5};
constexpr quint8 kMatchNext[kNumStates] = {7, 7, 7, 7, 7, 7, 7, 10, 10, 10, 10, 10};
constexpr quint8 kRepNext[kNumStates] = {8, 8, 8, 8, 8, 8, 8, 11, 11, 11, 11, 11};
constexpr quint8 kShortRepNext[kNumStates] = {9, 9, 9, 9, 9, 9, 9, 11, 11, 11, 11, 11};

inline quint32 lenToPosState(quint32 len)
{
    return len < kNumLenToPosStates + kMatchMinLen ? len - kMatchMinLen : kNumLenToPosStates - 1;
}

// A block decodes into at most this many tokens.
constexpr int kMaxTokens = 65536;

} // namespace lzmar

// Expands one lzmar coded block in one pass, each token straight into the
// output.
class LzmarDecoder
{
public:
    // `properties`: the properties byte, then the dictionary size as 4
    // little-endian bytes. The packed area is read from its start; bytes at
    // or past `packedSize` read as the zero padding that follows a block.
    LzmarDecoder(const quint8* properties, const quint8* packed, quint32 packedSize);

    // Decodes rawSize bytes into `out` (room for rawSize bytes); a block of
    // more than maxTokens tokens is refused. 0 on success, 1 when the block
    // is refused, and then `out` holds an undefined part of the block.
    int decodeBlock(quint32 rawSize, quint8* out, quint32 maxTokens);
    // The same, also keeping each token in `tokens` (room for tokenCapacity
    // entries, the limit): a literal as its byte, a match as its length
    // plus its distance shifted left by 9.
    int decodeBlock(quint32 rawSize, quint8* out, quint32* tokens, quint32 tokenCapacity);

    // One bit of the model entry `prob`.
    unsigned decodeBit(quint16* prob);
    // One token: true for a match (its length in *value, its distance is
    // repeat 0 plus one), false for a literal (its byte in *value).
    bool decodeToken(quint32* value);

    quint32 readPosition() const { return pos_; }
    quint32 rep0() const { return reps_[0]; }

private:
    struct Cursor;
    friend struct Cursor;
    template <bool kKeepTokens>
    int decode(quint32 rawSize, quint8* out, quint32* tokens, quint32 maxTokens);

    const quint8* packed_;
    quint32 packedSize_;
    quint32 pos_ = 0;
    quint32 range_ = 0xFFFFFFFFu;
    quint32 code_ = 0;
    unsigned state_ = 0;
    // Repeat distances kept as distance + 1.
    quint32 reps_[lzmar::kNumReps] = {1, 1, 1, 1};
    std::vector<quint16> probs_;
};
