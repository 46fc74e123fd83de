// The XML reader every pac configuration, pac diff configuration and dump
// profile goes through (the pre-scan, the stream parser's check, then the
// DOM), on one file, for bench/xml_bench.py:
//   xml_read FILE
// prints "read" (exit 0) or "refused: MESSAGE, line L column C" (exit 1).
#include "FileIo.h"
#include "XmlDocument.h"

#include <QDomDocument>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: xml_read FILE\n");
        return 2;
    }
    QByteArray text;
    if (!readWholeFile(QString::fromLocal8Bit(argv[1]), text, kMaxTextFileSize)) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    QDomDocument doc;
    XmlError error;
    if (!readXmlDocument(text, doc, error)) {
        printf("refused: %s, line %d column %d\n", error.message.toUtf8().constData(), error.line, error.column);
        return 1;
    }
    printf("read\n");
    return 0;
}
