#pragma once

#include <QByteArray>

// Byte buffers to and from the LZMA-alone layout: the properties byte 0x5D
// (lc 3, lp 0, pb 2), the dictionary size 32 MiB, the uncompressed size as
// 8 little-endian bytes, then the LZMA stream without an end marker.

// 0 with out replaced by the compressed buffer, -1 when the coder fails.
int lzmaCompress(const char* data, int size, QByteArray& out);

// 0 with out replaced by the uncompressed bytes; -1 with out unchanged for
// a short, truncated or corrupted buffer. A size of all ones means "unknown,
// ended by an end marker". The output grows as it decodes and never passes
// the declared size or 2 GiB.
int lzmaDecompress(const char* data, int size, QByteArray& out);
