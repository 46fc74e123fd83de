#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>

// One step from old bytes to new ones: `diff` is added byte by byte to the
// old data at oldPos, then `extra` follows literally.
struct DiffPiece {
    qint32 oldPos = 0;
    qint32 newPos = 0;
    QByteArray diff;
    QByteArray extra;
};

// The difference of a whole new input against an old one. The pieces cover
// the new data from position 0 without gaps, in ascending newPos.
struct BlockDiff {
    quint32 newCrc = 0;
    QList<DiffPiece> pieces;
};

// bsdiff's scan over a qsufsort suffix array of the old data, giving pieces
// in place of a patch file.
void computeBinaryDiff(BlockDiff& out, const QByteArray& oldData, const QByteArray& newData);

// Leaves the suffix array of `old` in I (oldSize + 1 entries, I[0] the empty
// suffix); V is scratch of the same size.
void sortSuffixes(int* I, int* V, const uchar* old, int oldSize);
void splitSuffixGroup(int* I, int* V, int start, int len, int h);
// Longest match of newPart among suffix ranks st..en; its old position goes
// to *pos. A tie takes the upper rank.
int searchLongestMatch(const int* I, const uchar* old, int oldSize, const uchar* newPart, int newPartSize,
                       int st, int en, int* pos);
