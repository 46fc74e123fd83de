#pragma once

#include "Logger.h"

#include <QString>
#include <QStringList>

// The line that says a lod holds no word, naming it: "<lod> is empty: <what>"
// for a file of no byte, else "<lod> holds no word: <what>".
void logNoWord(const Logger& logger, const QString& lodPath, const char* what);

// bin2lod: the binary as one packet at `base`, padded with 0xFF to whole words.
bool binToLod(const Logger& logger, const QString& binPath, const QString& lodPath, quint32 base, bool upperCase);

// A warning when a lod of `size` bytes of text was written past what the
// lod readers take (LodFile::kMaxFileSize).
void warnIfPastReadBound(const Logger& logger, const QString& lodPath, qint64 size);

// lod2bin: the bytes of a lod image that holds one contiguous run.
bool lodToBin(const Logger& logger, const QString& lodPath, const QString& binPath);

struct LodMergeOptions
{
    QString output;
    QStringList inputs;
    bool bootMagicAll = false;
    bool bootMagicNone = false;
    quint32 align = 0;
    char fill = char(0xFF);
    bool upperCase = false;
};
// lodmerge: the first input that has a parameter gives its value; boot
// magic into the boot sector of later inputs; packets padded to `align`.
bool mergeLodFiles(const Logger& logger, const LodMergeOptions& options);
