#pragma once

#include <QByteArray>

// Byte buffers to and from the LZMA-alone layout: the properties byte 0x5D
// (lc 3, lp 0, pb 2), the dictionary size 32 MiB, the uncompressed size as
// 8 little-endian bytes, then the LZMA stream without an end marker.

// 0 with out replaced by the compressed buffer, -1 when the coder fails.
int lzmaCompress(const char* data, int size, QByteArray& out);
// The same layout and header, but the coder looks back at most `window`
// bytes (a power of two from 4 KiB): any decoder of the declared 32 MiB
// dictionary reads it, and the coder needs far less memory and time.
int lzmaCompress(const char* data, int size, QByteArray& out, quint32 window);

// 0 with out replaced by the uncompressed bytes; -1 with out unchanged for
// a short, truncated or corrupted buffer. A size of all ones means "unknown,
// ended by an end marker". The output grows as it decodes and never passes
// the declared size or 2 GiB.
int lzmaDecompress(const char* data, int size, QByteArray& out);
