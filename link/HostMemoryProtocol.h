#pragma once

#include <QByteArray>
#include <QtGlobal>

// Requests of the serial host memory protocol, carried in 0xAD packets.
namespace HostMemory {

enum Flow : quint8 {
    DebugHostFlow = 0xFF,  // memory of DebugHost; i8 accesses of both debug kinds; host events
    UartFlow = 0xFE,       // memory of DebugUart and Uart
    ServiceFlow = 0xFD,
};

enum Code : quint8 {
    Read8 = 0,
    Read16 = 1,
    Read32 = 2,
    ReadBlock = 3,
    Readi8 = 4,
    ReadSpecial32 = 10,
    ReadSpecialBlock = 11,
    WriteFlag = 0x80,
};

enum Limits : int {
    DebugHostBatch = 16384,
    UartBlockChunk = 0xE000,
    DebugHostWriteChunk = 0xF000,
    UartWriteChunk = 2048,
};

// Request ids run 1..255; 0 never occurs.
inline quint8 nextRid(quint8 rid) { return rid >= 255 ? 1 : quint8(rid + 1); }

// AD len(BE, bytes after it) flow code body checksum; empty when the body is
// too long for the length field.
QByteArray packet(quint8 flow, quint8 code, const QByteArray& body);
// 11 bytes: AD 00 07 flow code addr(LE) rid checksum.
QByteArray readRequest(quint8 flow, quint8 code, quint32 address, quint8 rid);
// size + 10 bytes: AD len flow code addr(LE) data checksum.
QByteArray writeRequest(quint8 flow, quint8 code, quint32 address, const void* data, int size);
// 13 bytes on 0xFE: AD 00 09 FE code addr(LE) rid length(LE) checksum.
QByteArray blockReadRequest(quint8 code, quint32 address, quint8 rid, quint16 length);

}  // namespace HostMemory
