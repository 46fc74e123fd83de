// The service commands of ChannelConnection through a real serial channel
// against the simulated target's small file system, parameters and blobs.
#include "ChannelConnection.h"
#include "ConnectionFactory.h"
#include "Crc32.h"
#include "FakeTarget.h"
#include "LogCapture.h"
#include "SerialChannel.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace {

// Each test gets a fresh simulated target and connection for one channel kind, so no file,
// parameter or fault setting carries over from one test to the next.
class ServiceCommands : public ::testing::TestWithParam<const char*>
{
protected:
    void SetUp() override
    {
        const QString kind = GetParam();
        fake = std::make_unique<FakeTarget>(QStringList{"serial", "--kind", kind, "--services"});
        ASSERT_TRUE(fake->started());
        // Only "uart" and "debuguart" are matched by name; any other kind string, such as
        // "debughost", becomes DebugHost.
        const DeviceChannel::DeviceType type = kind == "uart" ? DeviceChannel::Uart
                                               : kind == "debuguart" ? DeviceChannel::DebugUart
                                                                     : DeviceChannel::DebugHost;
        DeviceChannel* channel = openSerialChannel(capturingLogger(lines), type, fake->ptyPath + ",115200");
        ASSERT_NE(channel, nullptr);
        // Both loggers write into the same lines list, so the tests can count the progress
        // messages of a single call after clearing it.
        connection = std::make_unique<ChannelConnection>(capturingLogger(lines, LogInfo),
                                                         QSharedPointer<DeviceChannel>(channel));
        // Every service command below relies on this handshake having succeeded first.
        ASSERT_EQ(connection->handshake(), 0);
        // Quick to throw away the leftovers of a damaged reply.
        SerialTimeouts t;
        t.drain = 200;
        // The static_cast relies on openSerialChannel handing back a SerialChannel; the short
        // drain is set only after the handshake.
        static_cast<SerialChannel*>(channel)->setTimeouts(t);
    }
    void TearDown() override
    {
        // The connection, which holds the channel to the pty, is released before the fake target
        // that provides that pty.
        connection.reset();
        fake.reset();
    }

    std::shared_ptr<QStringList> lines;
    std::unique_ptr<FakeTarget> fake;
    std::unique_ptr<ChannelConnection> connection;
};

TEST_P(ServiceCommands, FileSystemRoundTrip)
{
    ChannelConnection& c = *connection;
    QByteArray content(20000, '\0');
    for (int i = 0; i < content.size(); ++i)
        content[i] = char((i * 31) ^ 0x5C);   // plenty of bytes the debug UARTs escape

    EXPECT_EQ(c.mkdir("/data"), 0);
    // Creating a directory that already exists fails with -1, while mkpath creates every missing
    // level.
    EXPECT_EQ(c.mkdir("/data"), -1);
    EXPECT_EQ(c.mkpath("/data/logs/old"), 0);
    lines->clear();
    EXPECT_EQ(c.putFile("/data/blob.bin", content), 0);
    // Three progress lines for 20000 bytes match 8192-byte chunks (8192, 16384, 20000), as the
    // getFile lines below show.
    EXPECT_EQ(lines->size(), 3);
    EXPECT_EQ(QByteArray::fromHex(fake->command("fs-get /data/blob.bin").toLatin1()), content);

    int mode = 0, size = 0;
    quint32 crc = 0;
    ASSERT_EQ(c.getFileInfo("/data/blob.bin", &mode, &size, &crc), 0);
    // Bit 0x8000 in mode marks a regular file; the directory entry "logs" below lacks it.
    EXPECT_TRUE(mode & 0x8000);
    EXPECT_EQ(size, 20000);
    EXPECT_EQ(crc, crc32(content));

    QByteArray copy;
    lines->clear();
    EXPECT_EQ(c.getFile("/data/blob.bin", &copy), 0);
    EXPECT_EQ(copy, content);
    EXPECT_EQ(*lines, QStringList({"read remote file, 8192/20000", "read remote file, 16384/20000",
                                   "read remote file, 20000/20000"}));

    // A target that reports the wrong CRC: the copy arrives but fails.
    fake->command("crc-lie on");
    EXPECT_EQ(c.getFile("/data/blob.bin", &copy), -1);
    // A CRC mismatch makes getFile return -1, yet the bytes already read are still stored in copy.
    EXPECT_EQ(copy, content);
    EXPECT_TRUE(lines->last().startsWith("get remote file CRC mismatch, /data/blob.bin"));
    fake->command("crc-lie off");

    EXPECT_EQ(c.getFile("/data", &copy), -1);   // a directory
    EXPECT_EQ(c.getFile("/none", &copy), -1);

    QList<DirEntry> dir;
    ASSERT_EQ(c.listDir("/data", &dir), 0);
    // Entries are expected in the order the target lists them, the subdirectory first.
    ASSERT_EQ(dir.size(), 2);
    EXPECT_EQ(dir[0].name, "logs");
    EXPECT_FALSE(dir[0].mode & 0x8000);
    EXPECT_EQ(dir[1].name, "blob.bin");
    EXPECT_EQ(dir[1].size, 20000u);
    EXPECT_EQ(c.listDir("/none", &dir), -1);

    EXPECT_EQ(c.renameFile("/data/blob.bin", "/data/logs/b.bin"), 0);
    // After the rename the old path is gone, so removing it fails.
    EXPECT_EQ(c.removeFile("/data/blob.bin"), -1);
    EXPECT_EQ(c.rmdir("/data/logs"), -1);   // not empty
    EXPECT_EQ(c.removeFile("/data/logs/b.bin"), 0);
    // rmpath removes /data along with its now empty logs subdirectory, which leaves the root
    // listing empty.
    EXPECT_EQ(c.rmpath("/data"), 0);
    ASSERT_EQ(c.listDir("/", &dir), 0);
    EXPECT_TRUE(dir.isEmpty());

    QList<PartitionInfo> parts;
    ASSERT_EQ(c.listPartitions(&parts), 0);
    ASSERT_EQ(parts.size(), 2);
    EXPECT_EQ(parts[1].name, "/data");
    EXPECT_EQ(parts[1].f_bsize, 512);
    fake->command("partitions nak");
    // A refused request gives ChannelError::Unsupported rather than the plain -1 of a failed one.
    EXPECT_EQ(c.listPartitions(&parts), ChannelError::Unsupported);
}

TEST_P(ServiceCommands, ParametersBlobsAndSystemRequests)
{
    ChannelConnection& c = *connection;
    QByteArray value;
    // Reading a parameter that was never set fails; it reads back only after the set.
    EXPECT_EQ(c.flashImgGetParam(3, 4, &value), -1);
    EXPECT_EQ(c.flashImgSetParam(3, QByteArray::fromHex("11135c00")), 0);
    EXPECT_EQ(c.flashImgGetParam(3, 4, &value), 0);
    EXPECT_EQ(value, QByteArray::fromHex("11135c00"));
    // The file-image parameters are kept apart from the flash-image ones, so slot 3 is still unset
    // here.
    EXPECT_EQ(c.fileImgGetParam(3, 4, &value), -1);   // a table of its own
    EXPECT_EQ(c.fileImgSetParam(9, "abc"), 0);
    // The target reports stored values as hex, so "abc" comes back as 616263.
    EXPECT_EQ(fake->command("param-get file 9"), "616263");

    // Blob 9 answers getTimerList; blob 10 is refused, so getPmSourceList gets Unsupported.
    fake->command("blob 9 aabbcc");
    fake->command("blob 10 nak");
    EXPECT_EQ(c.getTimerList(&value), 0);
    EXPECT_EQ(value, QByteArray::fromHex("aabbcc"));
    EXPECT_EQ(c.getPmSourceList(&value), ChannelError::Unsupported);
    EXPECT_EQ(c.getClockConstraint(&value), 0);
    EXPECT_EQ(value, QByteArray(4, 11));

    EXPECT_EQ(c.setProfileMode(1), 0);
    EXPECT_EQ(c.rebootToDownload(), 0);
    EXPECT_EQ(c.panic(), 0);
    fake->sync();
    QJsonArray log;
    // The target may record requests after their replies, so syslog is polled up to 50 times until
    // three entries appear.
    for (int i = 0; i < 50 && log.size() < 3; ++i)
        log = QJsonDocument::fromJson(fake->command("syslog").toUtf8()).array();
    ASSERT_EQ(log.size(), 3);
    // The three entries follow the order of the requests, with their arguments given as hex.
    EXPECT_EQ(log[0].toObject().value("code").toInt(), 29);
    EXPECT_EQ(log[0].toObject().value("args").toString(), "0100");
    EXPECT_EQ(log[1].toObject().value("args").toString(), "4452");
    EXPECT_EQ(log[2].toObject().value("code").toInt(), 2);

    // Ping is not available on DebugHost; on the other kinds, turning off the echo makes it fail
    // with -1.
    if (c.type() == DeviceChannel::DebugHost) {
        EXPECT_EQ(c.ping(), ChannelError::Unsupported);
    } else {
        EXPECT_EQ(c.ping(), 0);
        fake->command("ping-echo off");
        EXPECT_EQ(c.ping(), -1);
    }
}

TEST_P(ServiceCommands, DamagedRepliesOfEveryKindFail)
{
    ChannelConnection& c = *connection;
    fake->command("fs-put /data/a.txt 6b6f72766578");
    fake->command("param flash 3 11223344");
    QByteArray value;
    QList<DirEntry> dir;
    QList<PartitionInfo> parts;
    int mode = 0, size = 0;
    quint32 crc = 0;
    // Each case sends one kind of request and reuses the shared output variables; what names the
    // case in failure messages.
    struct Case {
        const char* what;
        std::function<int()> run;
    } cases[] = {
        {"blob", [&] { return c.getTimerList(&value); }},
        {"file info", [&] { return c.getFileInfo("/data/a.txt", &mode, &size, &crc); }},
        {"file chunk", [&] { return c.readFileChunk("/data/a.txt", 0, 6, &value); }},
        {"listing", [&] { return c.listDir("/data", &dir); }},
        {"partitions", [&] { return c.listPartitions(&parts); }},
        {"parameter", [&] { return c.flashImgGetParam(3, 4, &value); }},
        {"parameter set", [&] { return c.flashImgSetParam(4, "ab"); }},
        {"status", [&] { return c.mkpath("/data/new"); }},
        {"ping", [&] { return c.ping(); }},
    };
    const bool debugHost = c.type() == DeviceChannel::DebugHost;
    for (const Case& k : cases) {
        if (debugHost && k.what == std::string("ping"))
            continue;  // not offered there
        // The badsum fault spoils only the next reply; the second run must succeed, which shows
        // the fault is used up.
        fake->command("fault badsum");
        const int result = k.run();
        // The debug host's parser holds a checked packet whose checksum is
        // wrong while another start byte follows it (the spoiled checksum
        // may be one): the reply then never comes.
        EXPECT_TRUE(result == ChannelError::BadChecksum || (debugHost && result == ChannelError::Timeout))
            << k.what << " " << result;
        // The next request gets its own reply.
        EXPECT_EQ(k.run(), 0) << k.what;
        // Syncing lets the target finish with one case before the next fault is armed.
        fake->sync();
    }
    // A reply cut short or without one of its bytes never becomes whole;
    // what came of it does not spoil the next reply.
    for (const char* fault : {"truncate", "lose"}) {
        // Only the blob and listing cases are repeated for these faults.
        for (const Case& k : {cases[0], cases[3]}) {
            fake->command(QString("fault %1").arg(fault));
            // An incomplete reply can only end in Timeout; the short drain set in SetUp keeps the
            // leftovers from reaching the next request.
            EXPECT_EQ(k.run(), ChannelError::Timeout) << fault << " " << k.what;
            EXPECT_EQ(k.run(), 0) << fault << " " << k.what;
        }
    }
    ASSERT_EQ(c.listDir("/data", &dir), 0);
    // The two entries are a.txt and /data/new, which the status case created on its successful
    // second run.
    EXPECT_EQ(dir.size(), 2);
}

// Each test runs once per channel kind.
INSTANTIATE_TEST_SUITE_P(Kinds, ServiceCommands, ::testing::Values("uart", "debuguart", "debughost"));

}  // namespace
