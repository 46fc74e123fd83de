/*
 * Command entry points converting between bin and lod files and merging lods.
 */
#pragma once

#include <QStringList>

int cmdBin2lod(const QStringList& args);
int cmdLod2bin(const QStringList& args);
int cmdLodmerge(const QStringList& args);
