#pragma once

#include <QStringList>

// lzmar compress and decompress: one stream in one file (2), or pieces in
// numbered files "%s.%03d" (3).
int cmdLzmare2(const QStringList& args);
int cmdLzmare3(const QStringList& args);
int cmdLzmard2(const QStringList& args);
int cmdLzmard3(const QStringList& args);
