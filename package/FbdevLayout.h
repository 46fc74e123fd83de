#pragma once

#include "FbdevGen.h"
#include "Logger.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <memory>

// A flash block device image as its JSON layout file describes it: the
// device type ("FBD1" or "FBD2"), its geometry, and partitions of logical
// blocks that each hold a file system of plain and blocked files.
class FbdevLayout
{
public:
    explicit FbdevLayout(const Logger& log);
    ~FbdevLayout();

    // Reads the layout and checks every partition's LB range against the
    // device and the others, before anything is built.
    bool load(const QString& jsonPath);
    // Builds each partition's file system into the device image.
    bool build();
    // Valid after a successful load.
    const QByteArray& image() const;

    // The LB range of one partition and what it holds.
    struct Partition {
        int index = 0;
        quint32 offset = 0;
        quint32 count = 0;
        quint32 pieceSize = 0x10000;
        QJsonObject object;
    };

private:
    Logger log_;
    QString path_;  // the layout's, for the messages of the build
    std::unique_ptr<FbdevGen> gen_;
    QList<Partition> partitions_;
};
