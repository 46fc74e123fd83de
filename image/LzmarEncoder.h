#pragma once

#include <QtGlobal>

#include <cstddef>
#include <memory>

// Encoder settings; -1 (0 for the cycles) leaves a field to normalize().
struct LzmarEncoderProps
{
    qint32 level = 5;
    qint32 dictSize = 0;
    qint32 lc = -1;
    qint32 lp = -1;
    qint32 pb = -1;
    qint32 algo = -1;           // 0 fast parser, otherwise optimum parser
    qint32 fastBytes = -1;      // length at which a match is taken at once
    qint32 btMode = -1;         // binary tree when nonzero, hash chain otherwise
    qint32 numHashBytes = -1;
    quint32 mcCycles = 0;       // match-finder cut value
    quint32 writeEndMark = 0;
    qint32 numThreads = -1;

    // Fills the unset fields; the window is always 1,024 bytes.
    void normalize();
};

// Result codes, those of the LZMA SDK.
enum LzmarResult {
    LzmarOk = 0,
    LzmarErrorMem = 2,
    LzmarErrorParam = 5,
    LzmarErrorOutputEof = 7,
    LzmarErrorRead = 8,
    LzmarErrorWrite = 9,
};

// Codes one buffer into one lzmar coded block: the LZMA optimum parser and
// range coder reduced to the lzmar format, over the LZMA SDK's match finder.
// Each encodeBuffer call codes its block as a new encoder would; one kept
// for the next block keeps its tables, which are then neither taken from
// the system nor touched for the first time again.
class LzmarEncoder
{
public:
    LzmarEncoder();
    ~LzmarEncoder();
    LzmarEncoder(const LzmarEncoder&) = delete;
    LzmarEncoder& operator=(const LzmarEncoder&) = delete;

    // 0, or LzmarErrorParam (earlier settings kept) when out of range.
    int setProperties(const LzmarEncoderProps& props);
    quint8 propertiesByte() const;

    // *outputSize: capacity in, bytes written out. LzmarErrorOutputEof when
    // the coded block would not fit.
    int encodeBuffer(quint8* output, size_t* outputSize, const quint8* input, size_t inputSize);

    // Settings in force, as setProperties left them.
    quint32 dictionarySize() const;
    quint32 fastBytes() const;
    quint32 cutValue() const;
    bool fastMode() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
