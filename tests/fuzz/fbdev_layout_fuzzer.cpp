// fbdevgen's JSON layout of a flash block device image, with the files it
// names, and the image built from it. The input is the layout, then the
// contents of f0, f1, f2 and f3 beside it, split by "\n--8<--\n" lines. A
// layout naming a local file in another folder ends the run: the build may
// only read what the input gives. An FBD1 image built with partitions is
// one fbdevdump1 reads back.
#include "FuzzSupport.h"

#include "FbdevLayout.h"
#include "FbdevLoader.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Whether a file entry of the layout names a local file outside the
// working folder, read as the layout reader reads it.
bool namesOtherFolder(const QJsonObject& root)
{
    for (const QJsonValue& part : root.value("partiton").toArray()) {
        for (const char* list : {"plain_file", "lzma3_file"}) {
            for (const QJsonValue& file : part.toObject().value(list).toArray()) {
                const QString local = file.toObject().value("local_file").toString();
                if (local.contains('/') || local.contains('\\'))
                    return true;
            }
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startQt();
    // Local file names are taken from the working directory.
    QDir().mkpath(fuzz::scratchPath("layout"));
    if (!QDir::setCurrent(fuzz::scratchPath("layout")))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QList<QByteArray> parts = fuzz::splitParts(QByteArray(reinterpret_cast<const char*>(data), int(size)));
    while (parts.size() < 5)
        parts.append(QByteArray());
    const QJsonObject root = QJsonDocument::fromJson(parts[0]).object();
    if (namesOtherFolder(root))
        return 0;
    const QString layoutPath = fuzz::writeScratch("layout/layout.json", parts[0]);
    for (int i = 0; i < 4; ++i)
        fuzz::writeScratch(QString("layout/f%1").arg(i), parts[i + 1]);

    FbdevLayout layout(fuzz::logger());
    if (!layout.load(layoutPath) || !layout.build())
        return 0;
    // (An image of no partition is erased flash throughout: no header names
    // its geometry.)
    FbdevLoaderV1 v1(fuzz::logger());
    if (root.value("type").toString() == "FBD1" && !root.value("partiton").toArray().isEmpty()
        && !v1.load(layout.image(), FlashGeometry()))
        __builtin_trap();
    return 0;
}
