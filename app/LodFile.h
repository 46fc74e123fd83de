#pragma once

#include "Logger.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <functional>

// The lod text image of target memory: "#$name=value" parameters, runs of
// 32-bit words (stored little-endian) at byte addresses, and a checksum.
// The maps are read and written directly by the commands.
class LodFile
{
public:
    explicit LodFile(const Logger& logger) : logger_(logger) {}

    // Word written at the boot sector by patchBootSector().
    static constexpr quint32 kBootMagic = 0xD9EF0045;
    // Every packet ends at or below this: the address is 32-bit.
    static constexpr quint64 kAddressSpace = quint64(1) << 32;
    // Largest lod text read. A word line takes at least two bytes for four
    // bytes of data, so the packets of one file stay within 1 GiB; real
    // files are a few hundred MiB at most.
    static constexpr qint64 kMaxFileSize = 512 << 20;

    // The parameter that names the boot sector.
    static constexpr char kBootSector[] = "BOOT_SECTOR";

    // Adds what the file holds to the maps. Refuses, naming the file and
    // line: a word, address or checksum that base-16 conversion does not
    // read as a 32-bit number, a BOOT_SECTOR that is no number
    // (readBootSector), a checksum line that equals neither the sum of the
    // words before it nor that of the words since the previous checksum
    // line, and a packet running past 0xFFFFFFFF.
    bool load(const QString& path);
    // load() then mergePackets(), with the same maps after success, but
    // packets that follow each other are joined as they are read: a file
    // of many short packets takes memory in proportion to its words, not
    // a map entry per packet.
    bool loadMerged(const QString& path);
    // BOOT_SECTOR's value: empty or blank, naming no boot sector (`named`
    // false), or a 32-bit number read with base 0. Anything else logs
    // "<place>: invalid BOOT_SECTOR <value>, ..." and gives false.
    static bool readBootSector(const Logger& log, const QByteArray& place, const QString& value, quint32& address,
                               bool& named);
    // Joins packets that follow each other without a gap; drops empty ones.
    void mergePackets();
    // Boot magic into the first word of the packet at BOOT_SECTOR (low 24
    // bits compared); nothing without a readable BOOT_SECTOR.
    void patchBootSector();
    // Refuses unaligned address or size, a packet running past 0xFFFFFFFF
    // and any overlap; empty data is a no-op success. The overlap test
    // costs a lookup in an index of the ranges the packets cover, rebuilt
    // in one pass only after the map was changed other than by addPacket.
    bool addPacket(quint32 address, const QByteArray& data);
    // `size`, when given, receives the bytes of text written.
    bool save(const QString& path, bool upperCase, qint64* size = nullptr) const;

    // The text save() writes, with the checksum it ends with.
    QByteArray text(bool upperCase, quint32* checksum = nullptr) const;
    // The same text in pieces of about 1 MiB, each handed to `flush` in
    // order; gives the checksum.
    quint32 writeText(bool upperCase, const std::function<void(const QByteArray&)>& flush) const;

    // Flash window packets (bit 27 set, low 12 bits clear) are written in
    // chunks padded to 4 KiB.
    static bool isFlashWindow(quint32 address) { return (address & 0x08000FFF) == 0x08000000; }

    QMap<QString, QString> params;
    QMap<uint, QByteArray> packets;

    // Packets and covered ranges looked at by addPacket's overlap tests, and
    // the bytes of room taken for packets being read (each growth counted
    // whole), for the tests of their cost.
    quint64 overlapSteps() const { return overlapSteps_; }
    quint64 roomTaken() const { return roomTaken_; }

private:
    bool loadText(const QString& path, bool merged);
    void dropIndex();
    bool parse(const QString& path, const QByteArray& content, bool join, bool* ordered);

    Logger logger_;
    // The map as it was when the index below was last brought up to date.
    // It shares the map's data until the map is changed: any change outside
    // addPacket detaches one from the other, so a shared copy proves the
    // index current without looking at the packets. (A write through an
    // iterator taken before an addPacket would not detach: hold none across
    // one.)
    QMap<uint, QByteArray> indexed_;
    // True while no packet is empty or overlaps another: the map is then
    // its own index. Else `covered_` holds start to end of the ranges the
    // packets cover, none overlapping another.
    bool apart_ = true;
    QMap<quint32, quint64> covered_;
    quint64 overlapSteps_ = 0;
    quint64 roomTaken_ = 0;
};
