#pragma once

#include "Format.h"
#include "Logger.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// sn/len/type packets: the messages of the diag port (inside 0x7E frames)
// and of the channel server (raw on the TCP stream). All integers are
// little-endian; `len` counts the whole packet, header included.
struct DiagPacketHeader
{
    enum { Size = 8 };

    quint32 sn = 0;
    quint16 len = 0;
    quint8 type = 0;
    quint8 subcmd = 0;

    // The header of a packet of at least 8 bytes; *ok false (and a zero
    // header) when it is shorter.
    static DiagPacketHeader read(const QByteArray& packet, bool* ok = nullptr);
    QByteArray bytes() const;
};

// Packet types in use.
namespace DiagType {
enum : quint8 {
    Command = 5,
    Memory = 11,
    Nv = 13,
    Register = 0x63,
    Trace = 0x98,
    Login = 0xD1,
    KeepAlive = 0xD3,
    Abort = 0xFF,
};
}

// Process-wide sequence counter shared by every builder of these packets,
// on any thread. First value 0xAB000001; 0xFFFFFFFF is never handed out
// (after 0xFFFFFFFE comes 0xAB000000).
quint32 nextSn();
// Sets the counter so that the next nextSn() returns the value after
// `value`; tests use it to reach the wrap.
void setSnCounter(quint32 value);

// Status texts of a memory access.
extern const EnumNameTable diagErrorTable;
QString diagErrorText(int status);

// A header with a fresh sn and the given type and subcmd, `len` 8.
QByteArray diagPacket(quint8 type, quint8 subcmd);
// Writes the packet's size into its `len` field.
void setDiagPacketLength(QByteArray* packet);

// What goes on the wire for one packet: kind 5 (Diag) frames it with 0x7E
// flags and 0x7D escaping of 0x7D and 0x7E; kind 6 (ChannelServer) sends it
// unchanged; any other kind gives nothing.
QByteArray frameDiagPacket(int kind, const QByteArray& packet);

// Type-11 memory access.
namespace DiagMemory {
enum : quint16 { ReadOpcode = 0xA003, WriteOpcode = 0xA004 };
enum { HeaderSize = 24, Chunk = 2048 };
// Bytes per unit of an access (0 bytes, 1 half-words, 2 words); 0 else.
int unitSize(int access);
QByteArray readRequest(int access, quint32 address, quint32 count);
QByteArray writeRequest(int access, quint32 address, quint32 count, const void* data);

// Judges the reply to a request of `sn` for `count` units carrying
// `dataSize` data bytes back (0 for a write): result 0 or -8006;
// reportStatus when the failure is one the caller logs with the status
// text (a refusal or a wrong count).
struct ReplyCheck
{
    int result = 0;
    bool reportStatus = false;
    int status = 0;
};
ReplyCheck checkReply(const QByteArray& reply, quint32 sn, quint32 count, int dataSize);
}  // namespace DiagMemory

// Cuts the received bytes of one diag or channel-server link into packets;
// no I/O. Kind 5 reads 0x7E frames, kind 6 the raw stream.
class DiagPacketParser
{
public:
    DiagPacketParser(const Logger& logger, int kind);

    void setKind(int k) { kind = k; }
    void append(const QByteArray& bytes);
    void clear();
    // Next whole packet, or empty when none is complete yet.
    QByteArray nextPacket();
    // The bytes kept for the packets to come.
    int bufferedSize() const { return buffer.size() - head; }
    // Bytes looked at for flags and moved, all told: in proportion to the
    // bytes received however they were cut into reads and packets (for
    // tests).
    quint64 bytesWorked() const { return worked; }

    Logger logger;
    int kind;
    bool escapePending = false;

private:
    QByteArray nextFrame();
    QByteArray nextStreamPacket();
    bool cutFrame(QByteArray* body);
    // Gives the cut bytes back once they are at least half the buffer:
    // each byte moves about once, however many packets wait behind it.
    void compact();

    QByteArray buffer;
    int head = 0;      // where the bytes not cut yet begin
    int searched = 0;  // bytes from head known to hold no closing flag
    quint64 worked = 0;
};
