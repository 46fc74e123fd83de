// appimg files as appimginfo reads them, and the size and CRC fill-in that
// makeappimg writes, held to each other: the fill-in changes only the size
// and CRC words and sets both as the bytes need them, appimginfo's verdict
// agrees with the CRC computed here, a finished image reads back as valid
// with every other field unchanged, and a finished image finishes to itself.
#include "FormatChecks.h"

#include "AppImg.h"

namespace {

quint32 word(const QByteArray& bytes, int at)
{
    return qFromLittleEndian<quint32>(bytes.constData() + at);
}

// The CRC the CRC word must hold: over the image with that word zero.
quint32 expectedCrc(QByteArray image)
{
    qToLittleEndian<quint32>(0, image.data() + AppImg::kCrcAt);
    return fuzz::crc32Of(image);
}

bool isFinished(const QByteArray& image)
{
    return image.size() >= 12 && word(image, 0) == AppImg::kMagic
           && word(image, AppImg::kSizeAt) == quint32(image.size())
           && word(image, AppImg::kCrcAt) == expectedCrc(image);
}

// appimginfo's lines for `image`, after checking its CRC verdict and size
// against the bytes.
QList<QByteArray> readInfo(const QByteArray& image, const char* what)
{
    fuzz::Capture info;
    const bool read = printAppImgInfo(info.log, fuzz::writeScratch("in.appimg", image));
    fuzz::expect(read == (image.size() >= AppImg::kHeaderSize), "appimg: appimginfo of the %s (%d bytes) returned %d",
                 what, image.size(), read);
    if (!read)
        return {};
    const quint32 stored = word(image, AppImg::kCrcAt);
    const QByteArray crcLine =
        QString::asprintf("0x%08x %s", stored, stored == expectedCrc(image) ? "OK" : "failed").toUtf8();
    fuzz::expect(info.after("crc:").trimmed() == crcLine,
                 "appimg: appimginfo of the %s says crc \"%s\", expected \"%s\"", what,
                 info.after("crc:").trimmed().constData(), crcLine.constData());
    const QByteArray size = QByteArray::number(word(image, AppImg::kSizeAt));
    fuzz::expect(info.after("size:").trimmed() == size, "appimg: appimginfo of the %s says size \"%s\", expected %s",
                 what, info.after("size:").trimmed().constData(), size.constData());
    return info.sink->lines;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    const QList<QByteArray> lines = readInfo(bytes, "input");

    QByteArray image = bytes;
    const bool finished = finishAppImage(image);
    const bool hasMagic = bytes.size() >= 12 && word(bytes, 0) == AppImg::kMagic;
    fuzz::expect(finished == hasMagic, "appimg: finishing %d bytes %s the magic returned %d", bytes.size(),
                 hasMagic ? "with" : "without", finished);
    if (!finished) {
        fuzz::expect(image == bytes, "appimg: a refused image was changed");
        return 0;
    }
    fuzz::expect(image.size() == bytes.size(), "appimg: finishing changed the size from %d to %d", bytes.size(),
                 image.size());
    fuzz::expect(image.left(AppImg::kSizeAt) == bytes.left(AppImg::kSizeAt) && image.mid(12) == bytes.mid(12),
                 "appimg: finishing changed bytes outside the size and CRC words");
    fuzz::expect(word(image, AppImg::kSizeAt) == quint32(image.size()), "appimg: size word %u for %d bytes",
                 word(image, AppImg::kSizeAt), image.size());
    fuzz::expect(word(image, AppImg::kCrcAt) == expectedCrc(image), "appimg: CRC word 0x%08x, the bytes need 0x%08x",
                 word(image, AppImg::kCrcAt), expectedCrc(image));
    // What appimginfo takes as valid, makeappimg writes again unchanged.
    if (isFinished(bytes))
        fuzz::expect(image == bytes, "appimg: finishing a valid image changed it");

    // The finished image reads back valid, every field but size and CRC as
    // the input had it.
    const QList<QByteArray> back = readInfo(image, "finished image");
    if (!back.isEmpty()) {
        fuzz::expect(back.size() == lines.size(), "appimg: %d lines of appimginfo for the input, %d finished",
                     lines.size(), back.size());
        for (int i = 0; i < back.size(); ++i) {
            if (!back.at(i).startsWith("size:") && !back.at(i).startsWith("crc:"))
                fuzz::expect(back.at(i) == lines.at(i), "appimg: appimginfo line \"%s\" became \"%s\"",
                             lines.at(i).constData(), back.at(i).constData());
        }
    }
    QByteArray again = image;
    fuzz::expect(finishAppImage(again) && again == image, "appimg: finishing a finished image changed it");
    return 0;
}
