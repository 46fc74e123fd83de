#pragma once

#include <QStringList>

// Commands that turn a firmware ELF file into images, and read them back.
int cmdElf2lod(const QStringList& args);
int cmdElf2bin(const QStringList& args);
int cmdElf2romhex(const QStringList& args);
int cmdMkuimage(const QStringList& args);
int cmdUimageinfo(const QStringList& args);
int cmdMkappimg(const QStringList& args);
int cmdAppimginfo(const QStringList& args);
int cmdSectdump(const QStringList& args);
