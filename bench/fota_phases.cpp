// Runs one phase of a FOTA pack on its own, so that bench/fota_bench.py can
// time the block differences and the LZMA coding apart (each as a process,
// beside bsdiff and xz):
//   fota_phases diff OLD NEW BUNDLE [BLOCKSIZE]  block differences of two
//       binary images (base 0, block size 0x10000 by default), written as
//       the one uncompressed bundle a format 1 pack holds;
//   fota_phases code BUNDLE OUT  the bundle coded as the packs code it.
#include "FileIo.h"
#include "FotaBulk.h"

#include <cstdio>
#include <cstring>

namespace {

bool readInput(const char* path, QByteArray& data)
{
    if (readWholeFile(QString::fromLocal8Bit(path), data) == ReadResult::Ok)
        return true;
    fprintf(stderr, "cannot read %s\n", path);
    return false;
}

int usage()
{
    fprintf(stderr, "usage: fota_phases diff OLD NEW BUNDLE [BLOCKSIZE] | code BUNDLE OUT\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    const Logger log;
    if (argc >= 5 && argc <= 6 && strcmp(argv[1], "diff") == 0) {
        QByteArray oldData;
        QByteArray newData;
        if (!readInput(argv[2], oldData) || !readInput(argv[3], newData))
            return 1;
        const uint blockSize = argc == 6 ? uint(strtoul(argv[5], nullptr, 0)) : 0x10000;
        if (blockSize == 0 || (blockSize & (blockSize - 1)) != 0)
            return usage();
        BulkPatchV1 bulk(log);
        bulk.buildPatches(oldData, newData, blockSize, 0);
        return writeWholeFile(log, QString::fromLocal8Bit(argv[4]),
                              bulk.serializeBundle(0, uint(bulk.blocks.size())))
                   ? 0
                   : 1;
    }
    if (argc == 4 && strcmp(argv[1], "code") == 0) {
        QByteArray bundle;
        if (!readInput(argv[2], bundle))
            return 1;
        QByteArray coded;
        if (!codeBundle(bundle, coded))
            return 1;
        return writeWholeFile(log, QString::fromLocal8Bit(argv[3]), coded) ? 0 : 1;
    }
    return usage();
}
