/*
 * Compresses a whole buffer into one block of an LZ-plus-range-coder format, using the model
 * layout the decoder reads. encodeBuffer resets the models and the match finder over the caller's
 * input, then encode walks the input choosing, at each point, a literal, a repeat of a recent
 * distance or a new match. The choice comes either from getOptimumFast's one-step heuristics or
 * from getOptimum, a price-driven shortest-path search over up to kNumOpts positions; backward
 * stores the winning path's steps and getOptimum hands them out one call at a time. Prices come
 * from the probability models through one shared log-cost table, and the length, distance and
 * align price tables are rebuilt after counted uses. RangeEncoder turns each bit into bytes, drops
 * bytes beyond the caller's capacity and sets a flag that turns the result into an error.
 */
#include "LzmarEncoder.h"

#include "CoderMemory.h"
#include "LzmarDecoder.h"

#include <LzFind.h>

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace lzmar;

namespace {

// Size of the parser's position arrays; one optimum search never looks past this many positions
// ahead.
constexpr quint32 kNumOpts = 1u << 12;
// Starting price of an unreached parser position, so that any real candidate is cheaper.
constexpr quint32 kInfinityPrice = 1u << 30;
constexpr quint32 kLiteralStep = 0xFFFFFFFFu;   // the back value of a literal step
constexpr int kPriceShiftBits = 4;               // prices are in sixteenths of a bit
constexpr int kMoveReducingBits = 4;
// One entry per bucket of probability values, each bucket 1 << kMoveReducingBits probabilities
// wide.
constexpr int kNumPriceEntries = kProbTotal >> kMoveReducingBits;   // 64
constexpr quint32 kLenSymbolsMax = kMatchMaxLen - kMatchMinLen + 1;
constexpr quint32 kDistTableSizeMax = 2 * 10;    // slots of a 1,024-byte window

// Cost in sixteenths of a bit of coding a bit whose probability is a given bucket, computed once
// as a fixed-point log.
struct PriceTable
{
    quint32 entry[kNumPriceEntries];
    PriceTable()
    {
        for (int k = 0; k < kNumPriceEntries; ++k) {
            // Takes the middle of bucket k as the probability.
            quint32 w = quint32(k << kMoveReducingBits) + (1u << kMoveReducingBits) / 2;
            quint32 c = 0;
            for (int j = 0; j < kPriceShiftBits; ++j) {
                // Each squaring doubles the exponent, so the bits shed while renormalising w below
                // 2^16 build up the integer log2 of w one binary digit at a time, kPriceShiftBits
                // digits in all.
                w = w * w;
                c <<= 1;
                while (w >= (1u << 16)) {
                    w >>= 1;
                    ++c;
                }
            }
            // Turns log2(w) into -log2(w / total), so a high probability gives a low price.
            entry[k] = quint32(kProbBits << kPriceShiftBits) - 15 - c;
        }
    }
};

// Built on first use and then shared read-only by every encoder.
const PriceTable& prices()
{
    static const PriceTable table;
    return table;
}

inline quint32 bitPrice(const quint32* table, quint16 prob, unsigned bit)
{
    // For bit 1 the bucket index is XORed with all ones, which reads the entry of the
    // complementary probability; for example bucket 10 with bit 1 reads entry 53 of 64.
    return table[(prob >> kMoveReducingBits) ^ ((0u - bit) & (kNumPriceEntries - 1))];
}
inline quint32 price0(const quint32* table, quint16 prob) { return table[prob >> kMoveReducingBits]; }
inline quint32 price1(const quint32* table, quint16 prob)
{
    return table[(prob >> kMoveReducingBits) ^ (kNumPriceEntries - 1)];
}

// Maps a distance to its slot: the slot is twice the index of the top set bit plus the bit below
// it. For example 6 (110b) gives n = 2 and slot 5, 12 (1100b) gives n = 3 and slot 7; distances 0
// to 3 are their own slot.
inline quint32 posSlotOf(quint32 distance)
{
    if (distance < 4)
        return distance;
    unsigned n = 31 - unsigned(__builtin_clz(distance));
    return (n << 1) | ((distance >> (n - 1)) & 1);
}

// The match finder's tables, placed by the coder's own memory.
struct CoderAlloc
{
    // First member, so the ISzAlloc pointer the finder passes back can be cast to the whole
    // CoderAlloc in allocHook.
    ISzAlloc vt;
    CoderMemory memory;
};
void* allocHook(void* p, size_t size) { return static_cast<CoderAlloc*>(p)->memory.alloc(size); }
// Frees through CoderMemory's static release, so the allocator argument is not needed.
void freeHook(void*, void* address) { CoderMemory::release(address); }

struct RangeEncoder
{
    // Sixty-four bits wide so a carry out of the low 32 bits shows up in bit 32.
    quint64 low = 0;
    quint32 range = 0xFFFFFFFFu;
    // The last byte not yet written, since a later carry may still add one to it.
    quint8 cache = 0;
    // Count of pending bytes: the cache byte plus a run of 0xFF bytes that a carry would turn into
    // 0x00.
    quint64 cacheSize = 1;
    quint8* out = nullptr;
    size_t capacity = 0;
    size_t written = 0;
    bool overflow = false;

    // Past capacity the byte is dropped and overflow is set; written stops growing, so callers see
    // only the bytes that fit.
    void writeByte(quint8 b)
    {
        if (written < capacity)
            out[written++] = b;
        else
            overflow = true;
    }
    void shiftLow()
    {
        // A top byte of 0xFF with no carry could still be changed by a later carry, so it is only
        // counted; otherwise the cache and every pending 0xFF byte go out with the carry added.
        if (quint32(low) < 0xFF000000u || (low >> 32) != 0) {
            quint8 carry = quint8(low >> 32);
            quint8 temp = cache;
            do {
                writeByte(quint8(temp + carry));
                temp = 0xFF;
            } while (--cacheSize != 0);
            cache = quint8(quint32(low) >> 24);
        }
        ++cacheSize;
        // Keeps the low 24 bits of the 32-bit value, shifted up one byte, which also discards the
        // carry bit.
        low = quint64(quint32(low) << 8);
    }
    // Splits range in proportion to *prob: bit 0 keeps the lower part and raises the probability,
    // bit 1 takes the upper part and lowers it, each by 1/2^kMoveBits of the distance to its
    // limit.
    void encodeBit(quint16* prob, unsigned bit)
    {
        quint32 bound = (range >> kProbBits) * *prob;
        if (bit == 0) {
            range = bound;
            *prob += (kProbTotal - *prob) >> kMoveBits;
        } else {
            low += bound;
            range -= bound;
            *prob -= *prob >> kMoveBits;
        }
        if (range < kTopValue) {
            range <<= 8;
            shiftLow();
        }
    }
    // Codes numBits bits, most significant first, each with a fixed even split of range and no
    // model.
    void encodeDirectBits(quint32 value, unsigned numBits)
    {
        while (numBits-- != 0) {
            range >>= 1;
            low += range & (0u - ((value >> numBits) & 1));
            if (range < kTopValue) {
                range <<= 8;
                shiftLow();
            }
        }
    }
    // Five shifts push out the cache byte and all four bytes of low.
    void flush()
    {
        for (int i = 0; i < 5; ++i)
            shiftLow();
    }
};

// One position of the optimum parser: the cheapest known way to reach it.
struct Optimal
{
    // Cheapest total price found so far for reaching this position from position 0.
    quint32 price;
    quint32 posPrev;       // where the last step starts
    quint32 backPrev;      // that step's back value (literal, repeat index, or distance + 4)
    quint32 posPrev2;      // two-step candidates: where the step before the literal starts
    quint32 backPrev2;
    bool prev1IsChar;      // a literal precedes the last step
    bool prev2;            // and a match or repeat precedes that literal
    // Coder state after the step that reaches this position, set when the parser moves onto it.
    quint8 state;
    // Repeat distances in force after reaching this position, newest first.
    quint32 backs[kNumReps];
};

} // namespace

// Fills each setting left unset (negative, or zero for sizes and cycles) from the level.
void LzmarEncoderProps::normalize()
{
    if (level < 0)
        level = 9;
    if (dictSize == 0)
        dictSize = level <= 5 ? (1 << (level * 2 + 14)) : (level == 6 ? (1 << 25) : (1 << 26));
    if (lc < 0)
        lc = 0;
    if (lp < 0)
        lp = 0;
    if (pb < 0)
        pb = 0;
    // Levels 5 and up choose the optimum parser, lower levels the fast heuristic.
    if (algo < 0)
        algo = level > 4 ? 1 : 0;
    if (fastBytes < 0)
        fastBytes = level < 7 ? 32 : 64;
    if (btMode < 0)
        btMode = algo != 0 ? 1 : 0;
    if (numHashBytes < 0)
        numHashBytes = 4;
    // For example 32 fast bytes give 16 + 16 = 32 cycles in binary-tree mode and 16 in hash-chain
    // mode.
    if (mcCycles == 0)
        mcCycles = (16 + quint32(fastBytes) / 2) >> (btMode ? 0 : 1);
    numThreads = 1;
    // The block format's window; matches never reach further back.
    dictSize = int(kWindowSize);
}

// On a cache line of its own, as the tables are: its counters and prices
// are read at every step.
struct alignas(CoderMemory::kLine) LzmarEncoder::Impl
{
    // Settings.
    quint32 dictSize = kWindowSize;
    quint32 numFastBytes = 32;
    quint32 lc = 0, lp = 0, pb = 0;
    // True selects getOptimumFast instead of getOptimum.
    bool fast = false;
    bool btMode = true;
    quint32 numHashBytes = 4;
    quint32 cutValue = 32;
    // When set, an end marker follows the last coded byte.
    bool writeEndMark = false;

    // Models, laid out as the decoder reads them.
    std::vector<quint16> probs;
    // Coder state shared with the decoder's model; selects the context of the match and repeat
    // flags.
    quint32 state = 0;
    // Recent match distances, newest first, each stored as distance minus one, as the comparisons
    // data - (reps[i] + 1) show.
    quint32 reps[kNumReps] = {0, 0, 0, 0};

    // Price tables.
    const quint32* bitPrices = prices().entry;
    // Number of position slots priced; set per block from the dictionary size.
    quint32 distTableSize = kDistTableSizeMax;
    quint32 posSlotPrices[kNumLenToPosStates][1 << kNumPosSlotBits];
    quint32 distancesPrices[kNumLenToPosStates][kNumFullDistances];
    quint32 alignPrices[1 << kNumAlignBits];
    // Price of each length symbol for each position state, filled only up to lenTableSize symbols.
    quint32 lenPrices[kNumPosStatesMax][kLenSymbolsMax];
    // Per position state, how many more lengths may be coded before updateLenPrices rebuilds that
    // row.
    quint32 lenCounters[kNumPosStatesMax];
    quint32 lenTableSize = 0;
    // Matches and aligned distances coded since their price tables were last rebuilt.
    quint32 matchPriceCount = 0;
    quint32 alignPriceCount = 0;

    // Match finder.
    CoderAlloc alloc = {{allocHook, freeHook}, CoderMemory()};
    CMatchFinder mf;
    IMatchFinder mfv;
    bool mfCreated = false;
    // Output of GetMatches: (length, distance) pairs, the last pair holding the longest length.
    quint32 matches[kMatchMaxLen * 2 + 4];
    // Bytes available from the finder's current position, read just before its matches.
    quint32 numAvail = 0;
    // How many positions the match finder has advanced beyond the position being coded.
    quint32 additionalOffset = 0;
    // Matches found ahead of the coded position by a search that stopped early, reused by the next
    // search call.
    quint32 longestMatchLength = 0;
    quint32 numPairs = 0;

    // Optimum parser and the steps of its last path still to be coded.
    std::vector<Optimal> opt;
    // Steps of the last found path, stored last step first; stepIndex indexes the next to hand
    // out.
    quint32 stepLen[kNumOpts];
    quint32 stepBack[kNumOpts];
    quint32 stepCount = 0;
    quint32 stepIndex = 0;

    const quint8* input = nullptr;
    size_t inputSize = 0;
    RangeEncoder rc;

    Impl() { MatchFinder_Construct(&mf); }
    ~Impl()
    {
        // The finder's tables exist only after a successful MatchFinder_Create.
        if (mfCreated)
            MatchFinder_Free(&mf, &alloc.vt);
    }

    quint16* literalProbs(quint32 position, quint8 prevByte)
    {
        // The low lp bits of the position, shifted up by lc, plus the top lc bits of the previous
        // byte. For example lc = 3, lp = 0 and previous byte 0xE5 give context 7.
        quint32 context = ((position & ((1u << lp) - 1)) << lc) + (quint32(prevByte) >> (8 - lc));
        return probs.data() + kLiteral + kLiteralSize * context;
    }
    // Position 0 has no previous byte, so it is taken as zero.
    quint8 prevByteAt(quint32 position) const { return position ? input[position - 1] : 0; }

    // Prices.
    quint32 treePrice(const quint16* p, int bits, quint32 symbol) const
    {
        quint32 price = 0;
        // Adds a marker bit above the symbol, then climbs from the leaf to the root, pricing each
        // bit at its parent node. For bits 3 and symbol 5, nodes 6, 3 and 1 price bits 1, 0 and 1.
        symbol |= 1u << bits;
        while (symbol != 1) {
            price += bitPrice(bitPrices, p[symbol >> 1], symbol & 1);
            symbol >>= 1;
        }
        return price;
    }
    // Prices the bits least significant first, the node index growing from 1 with each bit, as
    // encodeReverseTree walks it.
    quint32 reverseTreePrice(const quint16* p, int bits, quint32 symbol) const
    {
        quint32 price = 0, m = 1;
        for (int i = 0; i < bits; ++i) {
            unsigned bit = symbol & 1;
            symbol >>= 1;
            price += bitPrice(bitPrices, p[m], bit);
            m = (m << 1) | bit;
        }
        return price;
    }
    quint32 literalPrice(const quint16* p, quint8 byte) const { return treePrice(p, 8, byte); }
    // The bits after the repeat flag for a one-byte repeat of the newest distance; callers add the
    // match and repeat flag prices.
    quint32 shortRepPrice(quint32 st, quint32 posState) const
    {
        return price0(bitPrices, probs[kIsRepG0 + st]) + price0(bitPrices, probs[kIsRep0Long + (st << 4) + posState]);
    }
    // Prices only the bits that pick the repeat: rep 0 long, rep 1, or rep 2 or 3 told apart by
    // one more bit.
    quint32 pureRepPrice(quint32 repIndex, quint32 st, quint32 posState) const
    {
        const quint16* p = probs.data();
        if (repIndex == 0)
            return price0(bitPrices, p[kIsRepG0 + st]) + price1(bitPrices, p[kIsRep0Long + (st << 4) + posState]);
        quint32 price = price1(bitPrices, p[kIsRepG0 + st]);
        if (repIndex == 1)
            return price + price0(bitPrices, p[kIsRepG1 + st]);
        return price + price1(bitPrices, p[kIsRepG1 + st]) + bitPrice(bitPrices, p[kIsRepG2 + st], repIndex - 2);
    }
    quint32 repPrice(quint32 repIndex, quint32 len, quint32 st, quint32 posState) const
    {
        return lenPrices[posState][len - kMatchMinLen] + pureRepPrice(repIndex, st, posState);
    }
    // Short distances read their full precomputed price; longer ones add the slot price, which
    // already includes the direct bits, to the align price of the low bits.
    quint32 matchDistancePrice(quint32 distance, quint32 len) const
    {
        quint32 lps = lenToPosState(len);
        if (distance < kNumFullDistances)
            return distancesPrices[lps][distance];
        return posSlotPrices[lps][posSlotOf(distance)] + alignPrices[distance & kAlignMask];
    }

    // Mirrors encodeLength: low symbols after choice 0, middle symbols after choice 1 and choice2
    // 0, high symbols after both 1.
    void updateLenPrices(quint32 posState)
    {
        const quint16* p = probs.data();
        quint32 a0 = price0(bitPrices, p[kLenChoice]);
        quint32 a1 = price1(bitPrices, p[kLenChoice]);
        quint32 b0 = a1 + price0(bitPrices, p[kLenChoice2]);
        quint32 b1 = a1 + price1(bitPrices, p[kLenChoice2]);
        quint32* out = lenPrices[posState];
        for (quint32 i = 0; i < lenTableSize; ++i) {
            if (i < kLenLowSymbols)
                out[i] = a0 + treePrice(p + kLenLow + (posState << kLenLowBits), kLenLowBits, i);
            else if (i < kLenLowSymbols + kLenMidSymbols)
                out[i] = b0 + treePrice(p + kLenMid + (posState << kLenMidBits), kLenMidBits, i - kLenLowSymbols);
            else
                out[i] = b1 + treePrice(p + kLenHigh, kLenHighBits, i - kLenLowSymbols - kLenMidSymbols);
        }
        // The row stays in use until this many lengths have been coded for this position state.
        lenCounters[posState] = lenTableSize;
    }
    void fillDistancesPrices()
    {
        quint32 footerPrices[kNumFullDistances];
        // Footer prices for the distances coded by the per-slot reverse trees, from
        // kStartPosModelIndex up to kNumFullDistances.
        for (quint32 i = kStartPosModelIndex; i < kNumFullDistances; ++i) {
            quint32 slot = posSlotOf(i);
            quint32 footerBits = (slot >> 1) - 1;
            quint32 base = (2 | (slot & 1)) << footerBits;
            // Slot trees are packed in kSpecPos, so base - slot - 1 is this slot's tree offset;
            // the leading 1 node index makes up the last step.
            footerPrices[i] = reverseTreePrice(probs.data() + kSpecPos + base - slot - 1, int(footerBits), i - base);
        }
        for (quint32 lps = 0; lps < kNumLenToPosStates; ++lps) {
            const quint16* tree = probs.data() + kPosSlot + (lps << kNumPosSlotBits);
            quint32* slotPrices = posSlotPrices[lps];
            for (quint32 slot = 0; slot < distTableSize; ++slot)
                slotPrices[slot] = treePrice(tree, kNumPosSlotBits, slot);
            for (quint32 slot = kEndPosModelIndex; slot < distTableSize; ++slot)
                slotPrices[slot] += ((slot >> 1) - 1 - kNumAlignBits) << kPriceShiftBits;
            quint32 i = 0;
            // Distances below kStartPosModelIndex are their own slot and have no footer.
            for (; i < kStartPosModelIndex; ++i)
                distancesPrices[lps][i] = slotPrices[i];
            for (; i < kNumFullDistances; ++i)
                distancesPrices[lps][i] = slotPrices[posSlotOf(i)] + footerPrices[i];
        }
        // Resets the count that encode checks before the next rebuild.
        matchPriceCount = 0;
    }
    void fillAlignPrices()
    {
        for (quint32 i = 0; i <= kAlignMask; ++i)
            alignPrices[i] = reverseTreePrice(probs.data() + kAlignCoder, kNumAlignBits, i);
        alignPriceCount = 0;
    }

    // Coding.
    void encodeTree(quint16* p, int bits, quint32 symbol)
    {
        quint32 m = 1;
        for (int i = bits; i-- > 0;) {
            unsigned bit = (symbol >> i) & 1;
            rc.encodeBit(p + m, bit);
            m = (m << 1) | bit;
        }
    }
    void encodeReverseTree(quint16* p, int bits, quint32 symbol)
    {
        quint32 m = 1;
        for (int i = 0; i < bits; ++i) {
            unsigned bit = symbol & 1;
            symbol >>= 1;
            rc.encodeBit(p + m, bit);
            m = (m << 1) | bit;
        }
    }
    // Codes the length symbol, that is length minus kMatchMinLen, in one of three ranges, then
    // counts down the price row of this position state.
    void encodeLength(quint32 symbol, quint32 posState)
    {
        quint16* p = probs.data();
        if (symbol < kLenLowSymbols) {
            rc.encodeBit(p + kLenChoice, 0);
            encodeTree(p + kLenLow + (posState << kLenLowBits), kLenLowBits, symbol);
        } else {
            rc.encodeBit(p + kLenChoice, 1);
            symbol -= kLenLowSymbols;
            if (symbol < kLenMidSymbols) {
                rc.encodeBit(p + kLenChoice2, 0);
                encodeTree(p + kLenMid + (posState << kLenMidBits), kLenMidBits, symbol);
            } else {
                rc.encodeBit(p + kLenChoice2, 1);
                encodeTree(p + kLenHigh, kLenHighBits, symbol - kLenMidSymbols);
            }
        }
        // The fast parser never reads length prices, so it skips their upkeep.
        if (!fast && --lenCounters[posState] == 0)
            updateLenPrices(posState);
    }
    void encodeDistance(quint32 distance, quint32 len)
    {
        quint32 slot = posSlotOf(distance);
        // The slot tree is chosen by the length, matching the length-to-position state in
        // matchDistancePrice.
        encodeTree(probs.data() + kPosSlot + (lenToPosState(len) << kNumPosSlotBits), kNumPosSlotBits, slot);
        if (slot < kStartPosModelIndex)
            return;
        quint32 footerBits = (slot >> 1) - 1;
        // For example distance 12 gives slot 7, two footer bits and base 12, so reduced is 0.
        quint32 base = (2 | (slot & 1)) << footerBits;
        quint32 reduced = distance - base;
        if (slot < kEndPosModelIndex) {
            encodeReverseTree(probs.data() + kSpecPos + base - slot - 1, int(footerBits), reduced);
        } else {
            // Upper footer bits go out as direct bits and the lowest kNumAlignBits through the
            // shared align tree.
            rc.encodeDirectBits(reduced >> kNumAlignBits, footerBits - kNumAlignBits);
            encodeReverseTree(probs.data() + kAlignCoder, kNumAlignBits, reduced & kAlignMask);
            ++alignPriceCount;
        }
    }
    void encodeLiteral(quint32 position)
    {
        quint16* p = literalProbs(position, prevByteAt(position));
        // The 0x100 marker bit makes symbol >> 8 the tree node, so each step codes bit 7 at the
        // same node treePrice uses; eight steps lift the marker to 0x10000.
        quint32 symbol = quint32(input[position]) | 0x100;
        do {
            rc.encodeBit(p + (symbol >> 8), (symbol >> 7) & 1);
            symbol <<= 1;
        } while (symbol < 0x10000);
    }
    // A match with length symbol 0, the top slot and all footer bits set, coded after the last
    // real step.
    void encodeEndMarker(quint32 posState)
    {
        rc.encodeBit(probs.data() + kIsMatch + (state << 4) + posState, 1);
        rc.encodeBit(probs.data() + kIsRep + state, 0);
        state = kMatchNext[state];
        encodeLength(0, posState);
        encodeTree(probs.data() + kPosSlot, kNumPosSlotBits, (1u << kNumPosSlotBits) - 1);
        rc.encodeDirectBits(((1u << 30) - 1) >> kNumAlignBits, 30 - kNumAlignBits);
        encodeReverseTree(probs.data() + kAlignCoder, kNumAlignBits, kAlignMask);
    }

    // Match finder.
    quint32 readMatchDistances(quint32* pairsOut)
    {
        // Read before GetMatches, which advances the finder by one position.
        numAvail = mfv.GetNumAvailableBytes(&mf);
        quint32 pairs = mfv.GetMatches(&mf, matches);
        quint32 len = 0;
        if (pairs > 0) {
            len = matches[pairs - 2];
            // A match as long as the fast-byte limit may go further, so it is compared byte by
            // byte up to kMatchMaxLen or the bytes available.
            if (len == numFastBytes) {
                // Extend the longest match past the finder's limit.
                const quint8* cur = mfv.GetPointerToCurrentPos(&mf) - 1;
                const quint8* back = cur - (matches[pairs - 1] + 1);
                quint32 limit = numAvail < kMatchMaxLen ? numAvail : kMatchMaxLen;
                while (len < limit && cur[len] == back[len])
                    ++len;
            }
        }
        // The finder is now one more position ahead of the coded position.
        ++additionalOffset;
        *pairsOut = pairs;
        return len;
    }
    // Skips the finder over the rest of a chosen step so it stays aligned with the coded position.
    void movePos(quint32 num)
    {
        if (num != 0) {
            additionalOffset += num;
            mfv.Skip(&mf, num);
        }
    }

    quint32 backward(quint32* backRes, quint32 end);
    quint32 getOptimum(quint32 position, quint32* backRes);
    quint32 getOptimumFast(quint32* backRes);
    int encode();
};

// Turns the path ending at `end` into the list of steps to code.
quint32 LzmarEncoder::Impl::backward(quint32* backRes, quint32 end)
{
    // Follows posPrev links from end to 0, adding one entry per step, or up to three for a
    // candidate that packs a literal and an earlier step. For example a match of 3, a literal and
    // a rep0 of 2 ending at 6 store steps 2, 1 and 3, and the match is handed out first.
    quint32 count = 0;
    quint32 i = end;
    while (i > 0) {
        const Optimal& o = opt[i];
        stepLen[count] = i - o.posPrev;
        stepBack[count] = o.backPrev;
        ++count;
        if (o.prev1IsChar) {
            stepLen[count] = 1;
            stepBack[count] = kLiteralStep;
            ++count;
            if (o.prev2) {
                stepLen[count] = o.posPrev - 1 - o.posPrev2;
                stepBack[count] = o.backPrev2;
                ++count;
                i = o.posPrev2;
            } else {
                i = o.posPrev - 1;
            }
        } else {
            i = o.posPrev;
        }
    }
    // Stored last step first; hand them out from the end.
    stepCount = count;
    // A call always follows a position reached by at least one step, so count is at least 1.
    stepIndex = count - 1;
    *backRes = stepBack[stepIndex];
    return stepLen[stepIndex];
}

// Returns the next step's length and sets its back value; a new search runs only when the last
// path's steps are used up.
quint32 LzmarEncoder::Impl::getOptimum(quint32 position, quint32* backRes)
{
    if (stepIndex != 0) {
        --stepIndex;
        *backRes = stepBack[stepIndex];
        return stepLen[stepIndex];
    }
    stepCount = 0;

    quint32 mainLen, pairs;
    // A non-zero offset means the last search stopped on a long match it read ahead and saved.
    if (additionalOffset == 0) {
        mainLen = readMatchDistances(&pairs);
    } else {
        mainLen = longestMatchLength;
        pairs = numPairs;
    }

    quint32 avail = numAvail;
    // With fewer than two bytes left no match or repeat is possible.
    if (avail < 2) {
        *backRes = kLiteralStep;
        return 1;
    }
    if (avail > kMatchMaxLen)
        avail = kMatchMaxLen;

    const quint8* data = input + position;
    quint32 reps0[kNumReps], repLens[kNumReps];
    quint32 repMaxIndex = 0;
    for (quint32 i = 0; i < kNumReps; ++i) {
        reps0[i] = reps[i];
        const quint8* data2 = data - (reps[i] + 1);
        // Each position coded here follows the first byte, so data - (reps[i] + 1) always has a
        // byte to compare.
        if (data[0] != data2[0] || data[1] != data2[1]) {
            repLens[i] = 0;
            continue;
        }
        quint32 len = 2;
        while (len < avail && data[len] == data2[len])
            ++len;
        repLens[i] = len;
        if (len > repLens[repMaxIndex])
            repMaxIndex = i;
    }
    // A long enough repeat or match is taken at once without a search; the finder is skipped by
    // len - 1 as it already stands one past this position.
    if (repLens[repMaxIndex] >= numFastBytes) {
        *backRes = repMaxIndex;
        quint32 len = repLens[repMaxIndex];
        movePos(len - 1);
        return len;
    }
    if (mainLen >= numFastBytes) {
        *backRes = matches[pairs - 1] + kNumReps;
        movePos(mainLen - 1);
        return mainLen;
    }

    const quint8 curByte = data[0];
    const quint8 matchByte = *(data - (reps[0] + 1));
    // When nothing beats a literal at this position, no search is needed.
    if (mainLen < 2 && curByte != matchByte && repLens[repMaxIndex] < 2) {
        *backRes = kLiteralStep;
        return 1;
    }

    const quint16* p = probs.data();
    const quint32 pbMask = (1u << pb) - 1;
    quint32 posState = position & pbMask;
    opt[0].state = quint8(state);

    // Position 1 by a literal: the is-match flag at 0 plus the literal's bits.
    opt[1].price = price0(bitPrices, p[kIsMatch + (state << 4) + posState])
                   + literalPrice(literalProbs(position, prevByteAt(position)), curByte);
    opt[1].backPrev = kLiteralStep;
    opt[1].prev1IsChar = false;

    quint32 matchPrice = price1(bitPrices, p[kIsMatch + (state << 4) + posState]);
    quint32 repMatchPrice = matchPrice + price1(bitPrices, p[kIsRep + state]);

    // A one-byte repeat of the newest distance is possible only when its byte equals the current
    // byte.
    if (matchByte == curByte) {
        quint32 price = repMatchPrice + shortRepPrice(state, posState);
        if (price < opt[1].price) {
            opt[1].price = price;
            opt[1].backPrev = 0;
            opt[1].prev1IsChar = false;
        }
    }
    quint32 lenEnd = mainLen >= repLens[repMaxIndex] ? mainLen : repLens[repMaxIndex];
    // Only one-byte steps exist, so the best of literal and short repeat is returned at once; back
    // 0 with length 1 means the short repeat.
    if (lenEnd < 2) {
        *backRes = opt[1].backPrev;
        return 1;
    }

    opt[1].posPrev = 0;
    for (quint32 i = 0; i < kNumReps; ++i)
        opt[0].backs[i] = reps0[i];
    // Positions 2 to lenEnd start unreached; position 1 keeps its price set above.
    for (quint32 len = lenEnd; len >= 2; --len)
        opt[len].price = kInfinityPrice;

    // Each repeat is offered at every length from its full length down to 2, as a shorter repeat
    // can lead to a cheaper path.
    for (quint32 i = 0; i < kNumReps; ++i) {
        quint32 repLen = repLens[i];
        if (repLen < 2)
            continue;
        quint32 price = repMatchPrice + pureRepPrice(i, state, posState);
        do {
            quint32 total = price + lenPrices[posState][repLen - kMatchMinLen];
            Optimal& o = opt[repLen];
            if (total < o.price) {
                o.price = total;
                o.posPrev = 0;
                o.backPrev = i;
                o.prev1IsChar = false;
            }
        } while (--repLen >= 2);
    }

    quint32 normalMatchPrice = matchPrice + price0(bitPrices, p[kIsRep + state]);
    // Lengths up to the rep0 length are left to the repeat.
    quint32 len = repLens[0] >= 2 ? repLens[0] + 1 : 2;
    if (len <= mainLen) {
        quint32 offs = 0;
        // Each length is priced with the first pair long enough to reach it; for pairs (3, 10) and
        // (5, 200) lengths 2 and 3 use distance 10, lengths 4 and 5 distance 200.
        while (len > matches[offs])
            offs += 2;
        for (;; ++len) {
            quint32 distance = matches[offs + 1];
            quint32 total = normalMatchPrice + lenPrices[posState][len - kMatchMinLen]
                            + matchDistancePrice(distance, len);
            Optimal& o = opt[len];
            if (total < o.price) {
                o.price = total;
                o.posPrev = 0;
                o.backPrev = distance + kNumReps;
                o.prev1IsChar = false;
            }
            if (len == matches[offs]) {
                offs += 2;
                if (offs == pairs)
                    break;
            }
        }
    }

    quint32 cur = 0;
    quint32 curReps[kNumReps];
    for (;;) {
        ++cur;
        // Every position up to lenEnd has been expanded, so the cheapest path to lenEnd is final.
        if (cur == lenEnd)
            return backward(backRes, cur);

        quint32 newPairs;
        quint32 newLen = readMatchDistances(&newPairs);
        // A long match here ends the search; its matches are saved and reused at the start of the
        // next call.
        if (newLen >= numFastBytes) {
            numPairs = newPairs;
            longestMatchLength = newLen;
            return backward(backRes, cur);
        }
        ++position;

        // State and repeat distances at this position, from the path that reaches it.
        Optimal& curOpt = opt[cur];
        // Rebuilds the state and repeat distances at cur by replaying the last step, or steps, of
        // the cheapest path reaching it.
        quint32 posPrev = curOpt.posPrev;
        quint32 st;
        if (curOpt.prev1IsChar) {
            --posPrev;
            if (curOpt.prev2) {
                st = opt[curOpt.posPrev2].state;
                st = curOpt.backPrev2 < kNumReps ? kRepNext[st] : kMatchNext[st];
            } else {
                st = opt[posPrev].state;
            }
            st = kLiteralNext[st];
        } else {
            st = opt[posPrev].state;
        }
        // A one-byte last step is a literal or a short repeat, and neither changes the repeat
        // distances.
        if (posPrev == cur - 1) {
            st = curOpt.backPrev == 0 ? kShortRepNext[st] : kLiteralNext[st];
            for (quint32 i = 0; i < kNumReps; ++i)
                curReps[i] = opt[posPrev].backs[i];
        } else {
            quint32 back;
            // In a three-step candidate the final rep0 and the literal leave the distances as the
            // first step set them.
            if (curOpt.prev1IsChar && curOpt.prev2) {
                posPrev = curOpt.posPrev2;
                back = curOpt.backPrev2;
                st = kRepNext[st];
            } else {
                back = curOpt.backPrev;
                st = back < kNumReps ? kRepNext[st] : kMatchNext[st];
            }
            const Optimal& prevOpt = opt[posPrev];
            // A repeat moves the used distance to the front and shifts the newer ones down one.
            if (back < kNumReps) {
                curReps[0] = prevOpt.backs[back];
                quint32 i = 1;
                for (; i <= back; ++i)
                    curReps[i] = prevOpt.backs[i - 1];
                for (; i < kNumReps; ++i)
                    curReps[i] = prevOpt.backs[i];
            } else {
                // A new match pushes its distance in front and drops the oldest.
                curReps[0] = back - kNumReps;
                for (quint32 i = 1; i < kNumReps; ++i)
                    curReps[i] = prevOpt.backs[i - 1];
            }
        }
        curOpt.state = quint8(st);
        for (quint32 i = 0; i < kNumReps; ++i)
            curOpt.backs[i] = curReps[i];

        const quint32 curPrice = curOpt.price;
        bool nextIsChar = false;
        data = input + position;
        const quint8 cb = data[0];
        const quint8 mb = *(data - (curReps[0] + 1));
        posState = position & pbMask;

        quint32 curAnd1Price = curPrice + price0(bitPrices, p[kIsMatch + (st << 4) + posState])
                               + literalPrice(literalProbs(position, data[-1]), cb);
        Optimal& nextOpt = opt[cur + 1];
        if (curAnd1Price < nextOpt.price) {
            nextOpt.price = curAnd1Price;
            nextOpt.posPrev = cur;
            nextOpt.backPrev = kLiteralStep;
            nextOpt.prev1IsChar = false;
            nextIsChar = true;
        }

        quint32 mPrice = curPrice + price1(bitPrices, p[kIsMatch + (st << 4) + posState]);
        quint32 rPrice = mPrice + price1(bitPrices, p[kIsRep + st]);

        // The short repeat is skipped when the next position is already reached by a repeat of
        // distance 0 from an earlier position; the <= lets it win a tie with the literal.
        if (mb == cb && !(nextOpt.posPrev < cur && nextOpt.backPrev == 0)) {
            quint32 price = rPrice + shortRepPrice(st, posState);
            if (price <= nextOpt.price) {
                nextOpt.price = price;
                nextOpt.posPrev = cur;
                nextOpt.backPrev = 0;
                nextOpt.prev1IsChar = false;
                nextIsChar = true;
            }
        }

        quint32 availFull = numAvail;
        // Keeps cur plus any length inside the kNumOpts position arrays.
        if (kNumOpts - 1 - cur < availFull)
            availFull = kNumOpts - 1 - cur;
        // Fewer than two bytes allow only the one-byte steps priced above.
        if (availFull < 2)
            continue;
        avail = availFull <= numFastBytes ? availFull : numFastBytes;

        if (!nextIsChar && mb != cb) {
            // A literal, then a repeat of distance 0.
            const quint8* data2 = data - (curReps[0] + 1);
            // t counts from 1 past the literal; len2 is how many following bytes match rep0.
            quint32 limit = numFastBytes + 1;
            if (limit > availFull)
                limit = availFull;
            quint32 t = 1;
            while (t < limit && data[t] == data2[t])
                ++t;
            quint32 len2 = t - 1;
            if (len2 >= 2) {
                quint32 st2 = kLiteralNext[st];
                quint32 posStateNext = (position + 1) & pbMask;
                // Price of the literal, then the flags of a repeat in the state the literal
                // leaves.
                quint32 nextRepPrice = curAnd1Price + price1(bitPrices, p[kIsMatch + (st2 << 4) + posStateNext])
                                       + price1(bitPrices, p[kIsRep + st2]);
                quint32 offset = cur + 1 + len2;
                // Extends the search end, marking each newly reached position unreached.
                while (lenEnd < offset)
                    opt[++lenEnd].price = kInfinityPrice;
                quint32 total = nextRepPrice + repPrice(0, len2, st2, posStateNext);
                Optimal& o = opt[offset];
                if (total < o.price) {
                    o.price = total;
                    o.posPrev = cur + 1;
                    o.backPrev = 0;
                    o.prev1IsChar = true;
                    o.prev2 = false;
                }
            }
        }

        quint32 startLen = 2;
        for (quint32 repIndex = 0; repIndex < kNumReps; ++repIndex) {
            const quint8* data2 = data - (curReps[repIndex] + 1);
            if (data[0] != data2[0] || data[1] != data2[1])
                continue;
            quint32 lenTest = 2;
            while (lenTest < avail && data[lenTest] == data2[lenTest])
                ++lenTest;
            // Makes sure every position the repeat can reach lies inside lenEnd and starts
            // unreached.
            while (lenEnd < cur + lenTest)
                opt[++lenEnd].price = kInfinityPrice;
            const quint32 repLen = lenTest;
            const quint32 price = rPrice + pureRepPrice(repIndex, st, posState);
            do {
                quint32 total = price + lenPrices[posState][lenTest - kMatchMinLen];
                Optimal& o = opt[cur + lenTest];
                if (total < o.price) {
                    o.price = total;
                    o.posPrev = cur;
                    o.backPrev = repIndex;
                    o.prev1IsChar = false;
                }
            } while (--lenTest >= 2);
            lenTest = repLen;
            // Normal matches here start above the rep0 length, as at the first position.
            if (repIndex == 0)
                startLen = lenTest + 1;

            // The repeat, a literal, then a repeat of distance 0.
            quint32 t = lenTest + 1;
            // Looks past the repeat and one literal byte for more bytes matching the same
            // distance, which after the repeat is rep0.
            quint32 limit = t + numFastBytes;
            if (limit > availFull)
                limit = availFull;
            while (t < limit && data[t] == data2[t])
                ++t;
            quint32 len2 = t - (lenTest + 1);
            if (len2 >= 2) {
                quint32 st2 = kRepNext[st];
                quint32 posStateNext = (position + lenTest) & pbMask;
                quint32 charPrice = price + lenPrices[posState][lenTest - kMatchMinLen]
                                    + price0(bitPrices, p[kIsMatch + (st2 << 4) + posStateNext])
                                    + literalPrice(literalProbs(position + lenTest, data[lenTest - 1]), data[lenTest]);
                st2 = kLiteralNext[st2];
                posStateNext = (position + lenTest + 1) & pbMask;
                quint32 nextRepPrice = charPrice + price1(bitPrices, p[kIsMatch + (st2 << 4) + posStateNext])
                                       + price1(bitPrices, p[kIsRep + st2]);
                quint32 offset = cur + lenTest + 1 + len2;
                while (lenEnd < offset)
                    opt[++lenEnd].price = kInfinityPrice;
                quint32 total = nextRepPrice + repPrice(0, len2, st2, posStateNext);
                Optimal& o = opt[offset];
                if (total < o.price) {
                    o.price = total;
                    o.posPrev = cur + lenTest + 1;
                    o.backPrev = 0;
                    o.prev1IsChar = true;
                    o.prev2 = true;
                    o.posPrev2 = cur;
                    o.backPrev2 = repIndex;
                }
            }
        }

        // Cuts the match list to avail: the first pair that reaches avail gets length avail and
        // the pairs after it are dropped. For avail 32 and pairs (5, d1), (40, d2), the list
        // becomes (5, d1), (32, d2).
        if (newLen > avail) {
            newLen = avail;
            newPairs = 0;
            while (newLen > matches[newPairs])
                newPairs += 2;
            matches[newPairs] = newLen;
            newPairs += 2;
        }
        if (newLen >= startLen) {
            quint32 normalPrice = mPrice + price0(bitPrices, p[kIsRep + st]);
            while (lenEnd < cur + newLen)
                opt[++lenEnd].price = kInfinityPrice;
            quint32 offs = 0;
            // Skips the pairs too short to reach startLen.
            while (startLen > matches[offs])
                offs += 2;
            quint32 curBack = matches[offs + 1];
            for (quint32 lenTest = startLen;; ++lenTest) {
                quint32 total = normalPrice + lenPrices[posState][lenTest - kMatchMinLen]
                                + matchDistancePrice(curBack, lenTest);
                Optimal& o = opt[cur + lenTest];
                if (total < o.price) {
                    o.price = total;
                    o.posPrev = cur;
                    o.backPrev = curBack + kNumReps;
                    o.prev1IsChar = false;
                }
                // At a pair's full length, also tries the match, a literal and a rep0 of the same
                // distance, then moves to the next pair.
                if (lenTest == matches[offs]) {
                    // The match, a literal, then a repeat of distance 0.
                    const quint8* data2 = data - (curBack + 1);
                    quint32 t = lenTest + 1;
                    quint32 limit = t + numFastBytes;
                    if (limit > availFull)
                        limit = availFull;
                    while (t < limit && data[t] == data2[t])
                        ++t;
                    quint32 len2 = t - (lenTest + 1);
                    if (len2 >= 2) {
                        quint32 st2 = kMatchNext[st];
                        quint32 posStateNext = (position + lenTest) & pbMask;
                        quint32 charPrice = total + price0(bitPrices, p[kIsMatch + (st2 << 4) + posStateNext])
                                            + literalPrice(literalProbs(position + lenTest, data[lenTest - 1]),
                                                           data[lenTest]);
                        st2 = kLiteralNext[st2];
                        posStateNext = (posStateNext + 1) & pbMask;
                        quint32 nextRepPrice = charPrice
                                               + price1(bitPrices, p[kIsMatch + (st2 << 4) + posStateNext])
                                               + price1(bitPrices, p[kIsRep + st2]);
                        quint32 offset = cur + lenTest + 1 + len2;
                        while (lenEnd < offset)
                            opt[++lenEnd].price = kInfinityPrice;
                        quint32 total2 = nextRepPrice + repPrice(0, len2, st2, posStateNext);
                        Optimal& o2 = opt[offset];
                        if (total2 < o2.price) {
                            o2.price = total2;
                            o2.posPrev = cur + lenTest + 1;
                            o2.backPrev = 0;
                            o2.prev1IsChar = true;
                            o2.prev2 = true;
                            o2.posPrev2 = cur;
                            o2.backPrev2 = curBack + kNumReps;
                        }
                    }
                    offs += 2;
                    if (offs == newPairs)
                        break;
                    curBack = matches[offs + 1];
                }
            }
        }
    }
}

// A larger distance is worth one more byte of length only when it is far smaller.
static inline bool farSmaller(quint32 smallDist, quint32 bigDist) { return (bigDist >> 7) > smallDist; }

// Chooses one step with fixed rules instead of prices, reading at most one position ahead.
quint32 LzmarEncoder::Impl::getOptimumFast(quint32* backRes)
{
    quint32 mainLen, pairs;
    if (additionalOffset == 0) {
        mainLen = readMatchDistances(&pairs);
    } else {
        mainLen = longestMatchLength;
        pairs = numPairs;
    }
    quint32 avail = numAvail;
    *backRes = kLiteralStep;
    if (avail < 2)
        return 1;
    if (avail > kMatchMaxLen)
        avail = kMatchMaxLen;

    // The finder stands one past the current position.
    const quint8* data = mfv.GetPointerToCurrentPos(&mf) - 1;
    quint32 repLen = 0, repIndex = 0;
    for (quint32 i = 0; i < kNumReps; ++i) {
        const quint8* data2 = data - (reps[i] + 1);
        if (data[0] != data2[0] || data[1] != data2[1])
            continue;
        quint32 len = 2;
        while (len < avail && data[len] == data2[len])
            ++len;
        // A repeat reaching the fast-byte limit is taken at once.
        if (len >= numFastBytes) {
            *backRes = i;
            movePos(len - 1);
            return len;
        }
        if (len > repLen) {
            repIndex = i;
            repLen = len;
        }
    }
    if (mainLen >= numFastBytes) {
        *backRes = matches[pairs - 1] + kNumReps;
        movePos(mainLen - 1);
        return mainLen;
    }

    quint32 mainDist = 0;
    if (mainLen >= 2) {
        mainDist = matches[pairs - 1];
        // Prefer a much nearer match that is one byte shorter.
        while (pairs > 2 && mainLen == matches[pairs - 4] + 1) {
            if (!farSmaller(matches[pairs - 3], mainDist))
                break;
            pairs -= 2;
            mainLen = matches[pairs - 2];
            mainDist = matches[pairs - 1];
        }
        // A two-byte match at distance 0x80 or more is not used.
        if (mainLen == 2 && mainDist >= 0x80)
            mainLen = 1;
    }

    // A repeat wins when the match is at most one byte longer, at most two with distance 512 or
    // more, or at most three with distance 32768 or more.
    if (repLen >= 2
        && (repLen + 1 >= mainLen || (repLen + 2 >= mainLen && mainDist >= (1u << 9))
            || (repLen + 3 >= mainLen && mainDist >= (1u << 15)))) {
        *backRes = repIndex;
        movePos(repLen - 1);
        return repLen;
    }
    // backRes is already the literal step.
    if (mainLen < 2 || avail <= 2)
        return 1;

    // Look one byte ahead: a better match there makes this byte a literal.
    longestMatchLength = readMatchDistances(&numPairs);
    if (longestMatchLength >= 2) {
        quint32 newDist = matches[numPairs - 1];
        // A longer, nearer or much nearer match at the next position makes the current byte a
        // literal.
        if ((longestMatchLength >= mainLen && newDist < mainDist)
            || (longestMatchLength == mainLen + 1 && !farSmaller(mainDist, newDist))
            || longestMatchLength > mainLen + 1
            || (longestMatchLength + 1 >= mainLen && mainLen >= 3 && farSmaller(newDist, mainDist)))
            return 1;
    }
    data = mfv.GetPointerToCurrentPos(&mf) - 1;
    for (quint32 i = 0; i < kNumReps; ++i) {
        const quint8* data2 = data - (reps[i] + 1);
        if (data[0] != data2[0] || data[1] != data2[1])
            continue;
        // A repeat at the next position covering all but the last byte of the match makes the
        // current byte a literal.
        quint32 limit = mainLen - 1;
        quint32 len = 2;
        while (len < limit && data[len] == data2[len])
            ++len;
        if (len >= limit)
            return 1;
    }
    *backRes = mainDist + kNumReps;
    // The lookahead already advanced the finder one position, so only mainLen - 2 remain to skip.
    movePos(mainLen - 2);
    return mainLen;
}

// Codes the whole input step by step and returns a status; rc.written holds the bytes produced.
int LzmarEncoder::Impl::encode()
{
    const quint32 pbMask = (1u << pb) - 1;
    quint32 nowPos = 0;
    if (inputSize > 0) {
        quint32 pairs;
        // Reads the first position so the finder and the coded position stay in step, although the
        // first byte is always a literal.
        readMatchDistances(&pairs);
        // The first byte is a literal in state 0.
        rc.encodeBit(probs.data() + kIsMatch, 0);
        state = kLiteralNext[state];
        encodeLiteral(0);
        --additionalOffset;
        nowPos = 1;
    }
    // Stops early once output overflows, as later bytes could not be kept.
    while (nowPos < inputSize && !rc.overflow) {
        quint32 back;
        quint32 len = fast ? getOptimumFast(&back) : getOptimum(nowPos, &back);
        quint32 posState = nowPos & pbMask;
        quint16* p = probs.data();
        if (len == 1 && back == kLiteralStep) {
            rc.encodeBit(p + kIsMatch + (state << 4) + posState, 0);
            encodeLiteral(nowPos);
            state = kLiteralNext[state];
        } else {
            rc.encodeBit(p + kIsMatch + (state << 4) + posState, 1);
            if (back < kNumReps) {
                rc.encodeBit(p + kIsRep + state, 1);
                if (back == 0) {
                    rc.encodeBit(p + kIsRepG0 + state, 0);
                    // Length 1 codes the one-byte short repeat, any longer length a rep 0 with a
                    // length.
                    rc.encodeBit(p + kIsRep0Long + (state << 4) + posState, len == 1 ? 0 : 1);
                } else {
                    // Rep 1 to 3 moves its distance to the front; rep 0 leaves the list as is.
                    quint32 distance = reps[back];
                    rc.encodeBit(p + kIsRepG0 + state, 1);
                    if (back == 1) {
                        rc.encodeBit(p + kIsRepG1 + state, 0);
                    } else {
                        rc.encodeBit(p + kIsRepG1 + state, 1);
                        rc.encodeBit(p + kIsRepG2 + state, back - 2);
                        if (back == 3)
                            reps[3] = reps[2];
                        reps[2] = reps[1];
                    }
                    reps[1] = reps[0];
                    reps[0] = distance;
                }
                if (len == 1) {
                    state = kShortRepNext[state];
                } else {
                    encodeLength(len - kMatchMinLen, posState);
                    state = kRepNext[state];
                }
            } else {
                rc.encodeBit(p + kIsRep + state, 0);
                state = kMatchNext[state];
                encodeLength(len - kMatchMinLen, posState);
                quint32 distance = back - kNumReps;
                encodeDistance(distance, len);
                reps[3] = reps[2];
                reps[2] = reps[1];
                reps[1] = reps[0];
                reps[0] = distance;
                ++matchPriceCount;
            }
        }
        // Back to zero only when every step of the last path is coded and the finder stands at
        // nowPos, so tables are rebuilt between paths, never during one.
        additionalOffset -= len;
        nowPos += len;
        if (additionalOffset == 0 && !fast) {
            if (matchPriceCount >= 128)
                fillDistancesPrices();
            if (alignPriceCount >= 16)
                fillAlignPrices();
        }
    }
    // A finder error is reported before any end marker or flush.
    if (mf.result != 0)
        return LzmarErrorRead;
    if (writeEndMark)
        encodeEndMarker(nowPos & pbMask);
    rc.flush();
    // rc.written still counts the bytes that fit, and encodeBuffer passes it back.
    return rc.overflow ? LzmarErrorOutputEof : LzmarOk;
}

LzmarEncoder::LzmarEncoder() : d(new Impl)
{
    setProperties(LzmarEncoderProps());
}

LzmarEncoder::~LzmarEncoder() = default;

// Checks the normalised settings, then clamps fast bytes to between 5 and kMatchMaxLen and hash
// bytes to between 2 and 4; returns LzmarErrorParam and changes nothing when lc, lp, pb or the
// size are out of range.
int LzmarEncoder::setProperties(const LzmarEncoderProps& props)
{
    LzmarEncoderProps n = props;
    n.normalize();
    if (n.lc > 8 || n.lp > 4 || n.pb > 4 || quint32(n.dictSize) > (1u << 30))
        return LzmarErrorParam;
    d->dictSize = quint32(n.dictSize);
    qint32 fb = n.fastBytes;
    d->numFastBytes = quint32(fb < 5 ? 5 : (fb > qint32(kMatchMaxLen) ? qint32(kMatchMaxLen) : fb));
    d->lc = quint32(n.lc);
    d->lp = quint32(n.lp);
    d->pb = quint32(n.pb);
    d->fast = n.algo == 0;
    d->btMode = n.btMode != 0;
    // Hash-chain mode always uses 4 hash bytes.
    if (!d->btMode)
        d->numHashBytes = 4;
    else
        d->numHashBytes = n.numHashBytes < 2 ? 2 : (n.numHashBytes > 4 ? 4 : quint32(n.numHashBytes));
    d->cutValue = n.mcCycles;
    d->writeEndMark = n.writeEndMark != 0;
    return LzmarOk;
}

quint8 LzmarEncoder::propertiesByte() const
{
    // Packs the three context settings into one byte; for example lc = 3, lp = 0 and pb = 2 give
    // (2 * 5 + 0) * 9 + 3 = 93.
    return quint8((d->pb * 5 + d->lp) * 9 + d->lc);
}

quint32 LzmarEncoder::dictionarySize() const { return d->dictSize; }
quint32 LzmarEncoder::fastBytes() const { return d->numFastBytes; }
quint32 LzmarEncoder::cutValue() const { return d->cutValue; }
bool LzmarEncoder::fastMode() const { return d->fast; }

// Compresses input into output as one block with fresh models, state and distances; *outputSize
// gives the capacity on entry and the bytes written on return, even when an error is returned.
int LzmarEncoder::encodeBuffer(quint8* output, size_t* outputSize, const quint8* input, size_t inputSize)
{
    Impl& e = *d;
    // Positions are held in 32-bit values, so larger inputs are refused.
    if (inputSize > 0x7FFFFFFFu)
        return LzmarErrorParam;
    e.input = input;
    e.inputSize = inputSize;
    e.rc = RangeEncoder();
    e.rc.out = output;
    e.rc.capacity = *outputSize;

    // The finder reads the caller's buffer in place; the const_cast only fits its field type.
    e.mf.directInput = 1;
    e.mf.bufferBase = const_cast<Byte*>(reinterpret_cast<const Byte*>(input));
    e.mf.directInputRem = inputSize;
    e.mf.cutValue = e.cutValue;
    e.mf.btMode = e.btMode ? 1 : 0;
    e.mf.numHashBytes = e.numHashBytes;
    // Tables of the sizes these settings need are kept from an earlier block.
    if (!MatchFinder_Create(&e.mf, e.dictSize, kNumOpts, e.numFastBytes, kMatchMaxLen, &e.alloc.vt))
        return LzmarErrorMem;
    e.mfCreated = true;
    MatchFinder_CreateVTable(&e.mf, &e.mfv);

    // The literal tables grow with lc + lp: kLiteralSize probabilities per context.
    e.probs.assign(size_t(kLiteral) + (size_t(kLiteralSize) << (e.lc + e.lp)), kProbInit);
    e.opt.assign(kNumOpts, Optimal());
    e.state = 0;
    for (quint32& r : e.reps)
        r = 0;
    e.distTableSize = 0;
    // Smallest even slot count whose top slot reaches the dictionary size; 1,024 bytes gives 20.
    while ((1u << (e.distTableSize / 2)) < e.dictSize)
        e.distTableSize += 2;
    e.fillDistancesPrices();
    e.fillAlignPrices();
    // Length prices are needed only up to the fast-byte limit, as longer steps are never priced.
    e.lenTableSize = e.numFastBytes + 1 - kMatchMinLen;
    for (quint32 ps = 0; ps < (1u << e.pb); ++ps)
        e.updateLenPrices(ps);
    e.additionalOffset = 0;
    e.stepCount = e.stepIndex = 0;
    // Starts the finder only after all tables are set, just before coding.
    e.mfv.Init(&e.mf);

    int res = e.encode();
    *outputSize = e.rc.written;
    return res;
}
