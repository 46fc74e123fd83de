// The profile dump's reads of target memory: the four ring buffer controls
// found through a firmware ELF's symbols and the rings they point to, as
// profdump reads them from a target, and the prf file made of them. The
// first byte is a mode: bit 0 ignores jump records, bit 1 also writes the
// text dump, bit 2 takes the firmware without gProfileCtx. The second byte
// fails the target reads whose bit is set (read 0 lowest); then every read
// takes the next bytes of the input (zeros past its end).
#include "FuzzSupport.h"

#include "ElfUtils.h"
#include "ProfileDumper.h"

#include <QtEndian>

namespace {

// Target memory that answers each block read with the input's next bytes.
class ScriptedMemory : public BaseConnection
{
public:
    ScriptedMemory(fuzz::Steering& in, quint8 failures)
        : BaseConnection(fuzz::logger(), QSharedPointer<DeviceChannel>()), in(in), failures(failures)
    {
    }

    using BaseConnection::readBlock;
    using BaseConnection::writeBlock;
    int read16(quint32, quint16*) override { return ChannelError::Unsupported; }
    int read32(quint32, quint32*) override { return ChannelError::Unsupported; }
    int readBlock(quint32, void* data, int size, ChannelReadProgressListener*) override
    {
        if (size < 0)
            __builtin_trap();
        if (reads < 8 && (failures >> reads++) & 1)
            return ChannelError::Timeout;
        const QByteArray bytes = in.take(size_t(size));
        memcpy(data, bytes.constData(), size_t(bytes.size()));
        memset(static_cast<char*>(data) + bytes.size(), 0, size_t(size - bytes.size()));
        return 0;
    }
    int write16(quint32, quint16) override { return ChannelError::Unsupported; }
    int write32(quint32, quint32) override { return ChannelError::Unsupported; }
    int writeBlock(quint32, const void*, int) override { return ChannelError::Unsupported; }
    int handshake() override { return 0; }

private:
    fuzz::Steering& in;
    quint8 failures;
    int reads = 0;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startQt();
    ElfUtils::initLibrary(fuzz::logger());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Steering in(data, size);
    const quint8 mode = in.byte();
    const quint8 failures = in.byte();
    QSharedPointer<BaseConnection> memory(new ScriptedMemory(in, failures));
    ProfileDumper dumper(fuzz::logger(), memory, mode & 1, mode & 2);
    const QString prf = fuzz::scratchPath("out.prf");
    QFile::remove(prf);
    const char* elf = mode & 4 ? KORVEX_PROFILE_ELF_DIR "/profile_hal.elf" : KORVEX_PROFILE_ELF_DIR "/profile_all.elf";
    if (!dumper.dump(elf, prf))
        return 0;
    // The prf file: its head, then events in time order (ticks from the
    // first in the upper 48 bits), then the end mark.
    QFile file(prf);
    if (!file.open(QIODevice::ReadOnly))
        __builtin_trap();
    const QByteArray bytes = file.readAll();
    if (bytes.size() < 24 || (bytes.size() - 12) % 8 != 0 || !bytes.startsWith(QByteArray("DBGP\x02\0\0\0", 8))
        || qFromLittleEndian<quint64>(bytes.constData() + bytes.size() - 8) != ~quint64(0))
        __builtin_trap();
    quint64 previous = 0;
    for (int at = 12; at + 8 < bytes.size(); at += 8) {
        const quint64 tick = qFromLittleEndian<quint64>(bytes.constData() + at) >> 16;
        if (tick < previous)
            __builtin_trap();
        previous = tick;
    }
    return 0;
}
