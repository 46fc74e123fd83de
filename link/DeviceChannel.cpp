/*
 * Default bodies for the DeviceChannel operations, and the bookkeeping of the listener registry.
 * Every plain memory access and executeCmd reports Unsupported unless a channel overrides it,
 * while each special variant forwards to its plain counterpart, so a channel that overrides only
 * the plain forms gets working special forms too. ChannelListeners keeps each listener at most
 * once per list and drops a flow's entry as soon as its last listener leaves.
 */
#include "DeviceChannel.h"

int DeviceChannel::readi8(quint32, quint8*) { return ChannelError::Unsupported; }
int DeviceChannel::read8(quint32, quint8*) { return ChannelError::Unsupported; }
int DeviceChannel::read16(quint32, quint16*) { return ChannelError::Unsupported; }
int DeviceChannel::read32(quint32, quint32*) { return ChannelError::Unsupported; }
int DeviceChannel::readBlock(quint32, void*, int, ChannelReadProgressListener*)
{
    return ChannelError::Unsupported;
}
int DeviceChannel::readSpecial32(quint32 address, quint32* val) { return read32(address, val); }
int DeviceChannel::readSpecialBlock(quint32 address, void* val, int size, ChannelReadProgressListener* listener)
{
    return readBlock(address, val, size, listener);
}

int DeviceChannel::writei8(quint32, quint8) { return ChannelError::Unsupported; }
int DeviceChannel::write8(quint32, quint8) { return ChannelError::Unsupported; }
int DeviceChannel::write16(quint32, quint16) { return ChannelError::Unsupported; }
int DeviceChannel::write32(quint32, quint32) { return ChannelError::Unsupported; }
int DeviceChannel::writeBlock(quint32, const void*, int) { return ChannelError::Unsupported; }
int DeviceChannel::writeSpecial32(quint32 address, quint32 val) { return write32(address, val); }
int DeviceChannel::writeSpecialBlock(quint32 address, const void* data, int size)
{
    return writeBlock(address, data, size);
}

int DeviceChannel::executeCmd(const QString&) { return ChannelError::Unsupported; }

void ChannelListeners::addHost(ChannelEventListener* listener)
{
    // Adding the same listener again leaves a single entry, so one removeHost call is always
    // enough to take it out.
    if (!host.contains(listener))
        host.append(listener);
}

void ChannelListeners::removeHost(ChannelEventListener* listener)
{
    host.removeAll(listener);
}

void ChannelListeners::addPacket(ChannelPacketListener* listener, quint8 flowid)
{
    // operator[] creates an empty list for a flow seen for the first time.
    QList<ChannelPacketListener*>& list = packets[flowid];
    if (!list.contains(listener))
        list.append(listener);
}

void ChannelListeners::removePacket(ChannelPacketListener* listener, quint8 flowid)
{
    // find is used rather than operator[] so that removing from an unknown flow does not leave an
    // empty entry in the map.
    auto it = packets.find(flowid);
    if (it == packets.end())
        return;
    it->removeAll(listener);
    // Erasing the empty list keeps every key in packets backed by at least one listener.
    if (it->isEmpty())
        packets.erase(it);
}
