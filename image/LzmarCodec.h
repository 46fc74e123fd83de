#pragma once

#include <QByteArray>
#include <QList>

#include <functional>

// The lzmar container: an 8-byte header (raw size, block size in KiB, format
// byte 1, properties byte) and one record per block (packed size, byte sum,
// coded data padded to a multiple of 8). Every block is coded on its own.
//
// The codec works in two process-wide areas, so calls must not overlap;
// all callers run on the main thread of one command.

constexpr int kLzmarAreaSize = 262144;
constexpr int kLzmarMaxBlockSize = 65536;
constexpr int kLzmarDefaultBlockSize = 65536;

// True for the block sizes the writer accepts: a multiple of 1,024 from
// 1,024 to 65,536 (the header keeps it in KiB, a block stays within the
// decoder's token limit).
bool lzmarValidBlockSize(qint64 blockSize);

// One stream, or the empty array when size is 0 or less, the block size is
// not accepted, or a block fails.
QByteArray lzmarCompress(const char* data, int size, int blockSize);
QByteArray lzmarCompress(const QByteArray& data, int blockSize);
// The raw bytes of one stream; empty on any fault of the stream.
QByteArray lzmarDecompress(const QByteArray& stream, QByteArray* problem = nullptr);
// The same, block by block: `sink` gets each block's raw bytes (valid only
// during the call) and nothing of a block that fails. False on any fault of
// the stream, or when the sink answers false. `problem`, when given,
// receives what was wrong with the stream, "offset <n>: <what>", for the
// line a command says before its own.
bool lzmarDecompressTo(const QByteArray& stream, const std::function<bool(const char*, int)>& sink,
                       QByteArray* problem = nullptr);

// `data` cut into pieces of pieceSize raw bytes, each its own stream; the
// empty list when data is empty, pieceSize is 0 or less, or a piece fails.
QList<QByteArray> lzmarCompressPieces(const QByteArray& data, int pieceSize, int blockSize);
// Every piece expanded and appended; empty as soon as one piece fails
// (its index into *failed and what was wrong into *problem, when given).
QByteArray lzmarDecompressPieces(const QList<QByteArray>& pieces, int* failed = nullptr,
                                 QByteArray* problem = nullptr);

// Decodes the block whose coded bytes lie in the packed area into the
// unpacked area.
bool lzmaDecodeBlock(quint32 packedSize, int rawSize, quint8 propertiesByte);
