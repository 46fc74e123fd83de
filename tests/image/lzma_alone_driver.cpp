// Runs the LZMA-alone buffer codec on files: "c" compresses, "d" expands.
// Exit code 0 on success, 1 when the codec fails, 2 on a usage or file error.
#include "LzmaBuffer.h"

#include <QFile>

#include <cstdio>
#include <cstring>

static bool readFile(const char* path, QByteArray& data)
{
    QFile f(QString::fromLocal8Bit(path));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    data = f.readAll();
    return f.error() == QFileDevice::NoError;
}

static bool writeFile(const char* path, const QByteArray& data)
{
    QFile f(QString::fromLocal8Bit(path));
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

int main(int argc, char** argv)
{
    if (argc != 4 || (std::strcmp(argv[1], "c") != 0 && std::strcmp(argv[1], "d") != 0)) {
        std::fprintf(stderr, "usage: %s c|d input output\n", argv[0]);
        return 2;
    }
    QByteArray in;
    if (!readFile(argv[2], in)) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 2;
    }
    QByteArray out;
    int rc = argv[1][0] == 'c' ? lzmaCompress(in.constData(), in.size(), out)
                               : lzmaDecompress(in.constData(), in.size(), out);
    if (rc != 0) {
        std::fprintf(stderr, "codec failed\n");
        return 1;
    }
    if (!writeFile(argv[3], out)) {
        std::fprintf(stderr, "cannot write %s\n", argv[3]);
        return 2;
    }
    return 0;
}
