// uImage files as uimageinfo reads them, and the header mkuimage writes,
// held to each other: uimageinfo's CRC verdicts agree with the CRCs
// computed here, the builder given the header's values and the data makes
// an image that reads back valid with the same values, and a valid image
// of the builder's kind is made again byte for byte.
#include "FormatChecks.h"

#include "UImage.h"

#include <cstring>

namespace {

enum Offset { kHeaderCrcAt = 4, kTimeAt = 8, kSizeAt = 12, kLoadAt = 16, kEntryAt = 20, kDataCrcAt = 24,
              kKindAt = 28, kNameAt = 32 };
constexpr int kNameBytes = 32;
// Linux, ARM, standalone program, no compression: what the builder states.
const char kBuilderKind[4] = {5, 2, 1, 0};

quint32 word(const QByteArray& bytes, int at)
{
    return qFromBigEndian<quint32>(bytes.constData() + at);
}

quint32 headerCrc(const QByteArray& image)
{
    QByteArray header = image.left(UImageBuilder::kHeaderSize);
    qToBigEndian<quint32>(0, header.data() + kHeaderCrcAt);
    return fuzz::crc32Of(header);
}

bool fits(const QByteArray& image)
{
    return image.size() >= UImageBuilder::kHeaderSize
           && quint64(image.size()) - UImageBuilder::kHeaderSize >= word(image, kSizeAt);
}

quint32 dataCrc(const QByteArray& image)
{
    return fuzz::crc32Of(image.constData() + UImageBuilder::kHeaderSize, word(image, kSizeAt));
}

QByteArray verdict(quint32 stored, quint32 computed)
{
    return QString::asprintf("0x%08x %s", stored, stored == computed ? "OK" : "failed").toUtf8();
}

// uimageinfo's lines for `image`, after checking that it reads what fits
// and that its CRC verdicts and size agree with the bytes.
fuzz::Capture readInfo(const QByteArray& image, const char* what)
{
    fuzz::Capture info;
    const bool read = printUImageInfo(info.log, fuzz::writeScratch("in.uimage", image));
    fuzz::expect(read == fits(image), "uimage: uimageinfo of the %s (%d bytes) returned %d", what, image.size(), read);
    if (!read)
        return info;
    const QByteArray hcrc = verdict(word(image, kHeaderCrcAt), headerCrc(image));
    fuzz::expect(info.after("hcrc:").trimmed() == hcrc,
                 "uimage: uimageinfo of the %s says hcrc \"%s\", expected \"%s\"", what,
                 info.after("hcrc:").trimmed().constData(), hcrc.constData());
    const QByteArray dcrc = verdict(word(image, kDataCrcAt), dataCrc(image));
    fuzz::expect(info.after("dcrc:").trimmed() == dcrc,
                 "uimage: uimageinfo of the %s says dcrc \"%s\", expected \"%s\"", what,
                 info.after("dcrc:").trimmed().constData(), dcrc.constData());
    const QByteArray size = QByteArray::number(word(image, kSizeAt));
    fuzz::expect(info.after("size:").trimmed() == size, "uimage: uimageinfo of the %s says size \"%s\", expected %s",
                 what, info.after("size:").trimmed().constData(), size.constData());
    return info;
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
    const fuzz::Capture info = readInfo(bytes, "input");
    if (!fits(bytes))
        return 0;

    // The builder given what the header states.
    const QByteArray nameField = bytes.mid(kNameAt, kNameBytes);
    const QByteArray name = nameField.left(int(qstrnlen(nameField.constData(), kNameBytes)));
    UImageBuilder builder(fuzz::logger());
    builder.name = QString::fromUtf8(name);
    builder.timestamp = word(bytes, kTimeAt);
    builder.loadAddress = word(bytes, kLoadAt);
    builder.entryAddress = word(bytes, kEntryAt);
    builder.data = bytes.mid(UImageBuilder::kHeaderSize, int(word(bytes, kSizeAt)));
    const QByteArray made = builder.build();
    fuzz::expect(made == builder.image(), "uimage: build() and image() differ");

    fuzz::expect(made.size() == UImageBuilder::kHeaderSize + builder.data.size()
                     && made.mid(UImageBuilder::kHeaderSize) == builder.data,
                 "uimage: made %d bytes for %d bytes of data", made.size(), builder.data.size());
    for (int at : {kTimeAt, kSizeAt, kLoadAt, kEntryAt})
        fuzz::expect(word(made, at) == word(bytes, at), "uimage: header word at %d made 0x%08x from 0x%08x", at,
                     word(made, at), word(bytes, at));
    fuzz::expect(word(made, 0) == UImageBuilder::kMagic && memcmp(made.constData() + kKindAt, kBuilderKind, 4) == 0,
                 "uimage: made magic or kind wrong");
    fuzz::expect(word(made, kHeaderCrcAt) == headerCrc(made) && word(made, kDataCrcAt) == dataCrc(made),
                 "uimage: made CRCs 0x%08x 0x%08x, the bytes need 0x%08x 0x%08x", word(made, kHeaderCrcAt),
                 word(made, kDataCrcAt), headerCrc(made), dataCrc(made));
    // The name as the builder takes it: UTF-8, at most 31 bytes, the rest
    // of the field zero.
    const QByteArray given = builder.name.toUtf8().left(kNameBytes - 1);
    fuzz::expect(made.mid(kNameAt, kNameBytes) == given + QByteArray(kNameBytes - given.size(), '\0'),
                 "uimage: name field made wrong for \"%s\"", given.constData());

    // It reads back valid, with the values it was given.
    const fuzz::Capture back = readInfo(made, "made image");
    fuzz::expect(back.after("hcrc:").endsWith(" OK") && back.after("dcrc:").endsWith(" OK"),
                 "uimage: made image reads back with CRCs failed");
    for (const char* field : {"time:", "size:", "load:", "entry:"})
        fuzz::expect(back.after(field) == info.after(field), "uimage: %s \"%s\" read back as \"%s\"", field,
                     info.after(field).constData(), back.after(field).constData());
    const bool nameKept = given == name;
    if (nameKept)
        fuzz::expect(back.after("name:") == info.after("name:"), "uimage: name \"%s\" read back as \"%s\"",
                     info.after("name:").constData(), back.after("name:").constData());

    // A valid image of the builder's kind, with nothing after its data, is
    // what the builder makes.
    const bool valid = word(bytes, 0) == UImageBuilder::kMagic && word(bytes, kHeaderCrcAt) == headerCrc(bytes)
                       && word(bytes, kDataCrcAt) == dataCrc(bytes)
                       && memcmp(bytes.constData() + kKindAt, kBuilderKind, 4) == 0
                       && nameField == name + QByteArray(kNameBytes - name.size(), '\0') && nameKept
                       && bytes.size() == made.size();
    if (valid)
        fuzz::expect(made == bytes, "uimage: a valid image was made again differently");
    return 0;
}
