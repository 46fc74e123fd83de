#include "Bridge.h"

#include "Reply.h"

#include <cstring>
#include <string>
#include <vector>

// The vendor structures hold 32-bit pointers (the progress callback slot of
// the instance parameter block); the bridge is built for 32-bit x86 only.
static_assert(sizeof(void*) == 4, "the download bridge must be built as a 32-bit program");

namespace {

// Instance parameter block fields the bridge writes.
constexpr size_t kParamsProgressCallback = 28;
constexpr size_t kParamsProgressCallbackArg = 32;
constexpr size_t kParamsFlags = 48;
constexpr size_t kParamsUploadMode = 56;
constexpr uint32_t kFlagUpload = 0x40;

// Progress record fields the bridge reads. The message fills the space up to
// the first field behind it.
constexpr size_t kRecordCode = 8;
constexpr size_t kRecordMessage = 12;
constexpr size_t kRecordValue1 = 2916;
constexpr size_t kRecordValue2 = 2920;
constexpr size_t kRecordMessageUnits = (kRecordValue1 - kRecordMessage) / sizeof(char16_t);

const char* const kAbootLibrary = "aboot";
const char* const kIflSwdLibrary = "IFL_SWD";
const char* const kWtptpLibrary = "WtptpDownLoad";

uint32_t readU32(const uint8_t* base, size_t offset)
{
    uint32_t value;
    std::memcpy(&value, base + offset, sizeof value);
    return value;
}

void writeU32(uint8_t* base, size_t offset, uint32_t value)
{
    std::memcpy(base + offset, &value, sizeof value);
}

template <typename Fn>
Fn entryPoint(platform::LibraryHandle library, const char* name)
{
    return reinterpret_cast<Fn>(platform::findEntryPoint(library, name));
}

bool blLibrariesLoaded(const BridgeState& bridge)
{
    return bridge.iflSwd && bridge.wtptp;
}

// A request field of hex bytes as a zero-terminated UTF-16 path; bad hex is
// an empty path.
std::vector<char16_t> pathFromField(const RequestField& field)
{
    std::vector<uint8_t> bytes(field.length / 2 + 1);
    uint32_t size = decodeHex(field.text, field.length, bytes.data());
    std::u16string wide = platform::bytesToWide(bytes.data(), size);
    std::vector<char16_t> path(wide.size() + 2, 0);
    std::copy(wide.begin(), wide.end(), path.begin());
    return path;
}

// A request field of hex bytes as a zero-terminated byte string.
std::vector<char> stringFromField(const RequestField& field)
{
    std::vector<char> text(field.length / 2 + 1, 0);
    decodeHex(field.text, field.length, reinterpret_cast<uint8_t*>(text.data()));
    return text;
}

// Gives up the current parameter block. The boot-loader engine that was
// started on it is stopped first, as the unload does, so it never works on
// freed memory; without a way to stop it the block is left to it.
void releaseParams(BridgeState& bridge)
{
    if (!bridge.params)
        return;
    if (bridge.engineHoldsParams) {
        if (!bridge.terminateBl) {
            bridge.params = nullptr;
            return;
        }
        bridge.terminateBl();
        bridge.engineHoldsParams = false;
    }
    if (bridge.freeInstanceParams)
        bridge.freeInstanceParams(bridge.params);
    bridge.params = nullptr;
}

bool renewParams(BridgeState& bridge)
{
    releaseParams(bridge);
    bridge.params = static_cast<uint8_t*>(bridge.mallocInstanceParams());
    return bridge.params != nullptr;
}

void resolveAboot(BridgeState& b)
{
    platform::LibraryHandle lib = b.aboot;
    b.abootEngineInit = entryPoint<AbootVoidFn>(lib, "aboot_engine_init");
    b.abootEngineExit = entryPoint<AbootVoidFn>(lib, "aboot_engine_exit");
    b.abootEngineRegisterCb = entryPoint<AbootRegisterCbFn>(lib, "aboot_engine_register_cb");
    b.abootEngineUnregisterCb = entryPoint<AbootVoidFn>(lib, "aboot_engine_unregister_cb");
    b.abootDownloadConfigTrainings = entryPoint<AbootUnusedFn>(lib, "aboot_download_config_trainings");
    b.abootDownloadGetTrainings = entryPoint<AbootUnusedFn>(lib, "aboot_download_get_trainings");
    b.abootDownloadInit = entryPoint<AbootStringFn>(lib, "aboot_download_init");
    b.abootDownloadStart = entryPoint<AbootStringFn>(lib, "aboot_download_start");
    b.abootDownloadStop = entryPoint<AbootVoidFn>(lib, "aboot_download_stop");
    b.abootDownloadEnableDevice = entryPoint<AbootStringFn>(lib, "aboot_download_enable_device");
    b.abootReleaseListProducts = entryPoint<AbootUnusedFn>(lib, "aboot_release_list_products");
    b.abootReleaseGenerate = entryPoint<AbootUnusedFn>(lib, "aboot_release_generate");
}

void resolveBl(BridgeState& b)
{
    b.freeInstanceParams = entryPoint<FreeInstanceParamsFn>(b.iflSwd, "FreeInstanceParams");
    b.mallocInstanceParams = entryPoint<MallocInstanceParamsFn>(b.iflSwd, "MallocInstanceParams");
    b.readBlf = entryPoint<ReadBlfFn>(b.iflSwd, "ReadBLF");
    b.prepareUpload = entryPoint<PrepareUploadFn>(b.iflSwd, "PrepareUpload");
    b.initializeBl = entryPoint<InitializeBlFn>(b.wtptp, "InitializeBL");
    b.terminateBl = entryPoint<TerminateBlFn>(b.wtptp, "TerminateBL");
}

} // namespace

BridgeState& bridgeState()
{
    // Zero-initialised static storage with a trivial destructor: the
    // callbacks may still read it while the process exits.
    static BridgeState bridge;
    return bridge;
}

const RequestField& Request::field(unsigned index) const
{
    static const RequestField empty = {0, nullptr, 0};
    return index < count_ ? fields_[index] : empty;
}

void loadVendorLibraries(BridgeState& bridge)
{
    // A library already held is kept, not loaded a second time, so that the
    // unload really releases it.
    if (!bridge.aboot)
        bridge.aboot = platform::loadLibrary(kAbootLibrary);
    if (bridge.aboot)
        resolveAboot(bridge);

    if (!bridge.iflSwd)
        bridge.iflSwd = platform::loadLibrary(kIflSwdLibrary);
    if (!bridge.wtptp)
        bridge.wtptp = platform::loadLibrary(kWtptpLibrary);
    if (blLibrariesLoaded(bridge))
        resolveBl(bridge);

    // Whatever loaded: the later requests find out.
    replyResult(ResultDone);
}

void readBlf(BridgeState& bridge, const Request& request)
{
    if (!blLibrariesLoaded(bridge) || !bridge.mallocInstanceParams || !bridge.freeInstanceParams || !bridge.readBlf) {
        replyResult(ResultNotAvailable);
        return;
    }
    if (bridge.state != StateIdle) {
        replyResult(ResultBusy);
        return;
    }
    if (!renewParams(bridge)) {
        replyResult(ResultNoParams);
        return;
    }
    std::vector<char16_t> path = pathFromField(request.field(1));
    const bool ok = bridge.readBlf(bridge.params, path.data()) != 0;
    replyResult(ok ? ResultDone : ResultVendorFailed);
}

void prepareUpload(BridgeState& bridge, const Request& request)
{
    if (!blLibrariesLoaded(bridge) || !bridge.mallocInstanceParams || !bridge.freeInstanceParams
        || !bridge.prepareUpload) {
        replyResult(ResultNotAvailable);
        return;
    }
    if (bridge.state != StateIdle) {
        replyResult(ResultBusy);
        return;
    }
    uint32_t upload = 0;
    if (parseNumber(request.field(2), upload, 1) != 0) {
        replyResult(ResultMalformed);
        return;
    }
    bridge.uploadFlag = static_cast<uint8_t>(upload);

    // An upload works on the block that request 3 read the BLF file into.
    if (upload == 0)
        renewParams(bridge);
    if (!bridge.params) {
        replyResult(ResultNoParams);
        return;
    }
    writeU32(bridge.params, kParamsUploadMode, 1);
    uint32_t flags = readU32(bridge.params, kParamsFlags);
    flags = upload ? (flags | kFlagUpload) : (flags & ~kFlagUpload);
    writeU32(bridge.params, kParamsFlags, flags);

    std::vector<char16_t> path = pathFromField(request.field(1));
    const bool ok = bridge.prepareUpload(bridge.params, path.data()) != 0;
    replyResult(ok ? ResultDone : ResultVendorFailed);
}

void initializeBl(BridgeState& bridge)
{
    if (!blLibrariesLoaded(bridge) || !bridge.initializeBl) {
        replyResult(ResultNotAvailable);
        return;
    }
    if (bridge.state != StateIdle) {
        replyResult(ResultBusy);
        return;
    }
    if (!bridge.params) {
        replyResult(ResultNoParams);
        return;
    }
    BlProgressFn progress = &onBlProgress;
    writeU32(bridge.params, kParamsProgressCallback, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(progress)));
    writeU32(bridge.params, kParamsProgressCallbackArg, 0);
    bridge.engineHoldsParams = true;
    if (bridge.initializeBl(bridge.params) != 0) {
        replyResult(ResultDone);
        bridge.state = StateBlStarted;
    } else {
        replyResult(ResultVendorFailed);
    }
}

void abootOperation(BridgeState& bridge, const Request& request)
{
    if (!bridge.aboot || (bridge.state != StateIdle && bridge.state != StateAbootDone)) {
        replyResult(ResultNotAvailable);
        return;
    }
    uint32_t operation = 0;
    if (parseNumber(request.field(1), operation, 2) != 0) {
        replyResult(ResultMalformed);
        return;
    }
    const bool found = operation == 0 ? bridge.abootEngineInit && bridge.abootEngineRegisterCb && bridge.abootDownloadInit
                     : operation == 1 ? bridge.abootDownloadStart != nullptr
                                      : bridge.abootDownloadEnableDevice != nullptr;
    if (!found) {
        replyResult(ResultNotAvailable);
        return;
    }
    std::vector<char> argument = stringFromField(request.field(2));

    // Messages the engine reports while it is inside one of our calls are
    // not shown.
    bridge.inCall.store(true);
    int32_t r;
    if (operation == 0) {
        bridge.abootEngineInit();
        bridge.abootEngineRegisterCb(&onAbootMessage, &bridge);
        r = bridge.abootDownloadInit(argument.data());
    } else if (operation == 1) {
        r = bridge.abootDownloadStart(argument.data());
    } else {
        r = bridge.abootDownloadEnableDevice(argument.data());
    }
    // Cleared before the reply: a script that has the reply sees every
    // message the engine reports after the call.
    bridge.inCall.store(false);
    if (r == 0) {
        replyResult(ResultDone);
        bridge.state = StateAbootDone;
    } else {
        replyResult(ResultVendorFailed);
    }
}

void unloadVendorLibraries(BridgeState& bridge)
{
    if (bridge.iflSwd || bridge.wtptp) {
        if (bridge.iflSwd && bridge.terminateBl) {
            bridge.terminateBl();
            bridge.engineHoldsParams = false;
        }
        releaseParams(bridge);
        platform::freeLibrary(bridge.wtptp);
        platform::freeLibrary(bridge.iflSwd);
        bridge.wtptp = nullptr;
        bridge.iflSwd = nullptr;
        resolveBl(bridge);   // no library: every entry point becomes none
    }
    if (bridge.aboot) {
        if (bridge.abootDownloadStop)
            bridge.abootDownloadStop();
        if (bridge.abootEngineUnregisterCb)
            bridge.abootEngineUnregisterCb();
        if (bridge.abootEngineExit)
            bridge.abootEngineExit();
        platform::freeLibrary(bridge.aboot);
        bridge.aboot = nullptr;
        resolveAboot(bridge);
    }
    bridge.state = StateIdle;
    replyResult(ResultDone);
}

void DOWNLOAD_STDCALL onBlProgress(uint32_t, uint32_t, const uint8_t* record)
{
    if (!record)
        return;
    // The message ends at its terminator or at the end of its field.
    std::u16string message;
    for (size_t k = 0; k < kRecordMessageUnits; ++k) {
        char16_t unit;
        std::memcpy(&unit, record + kRecordMessage + k * sizeof(char16_t), sizeof unit);
        if (unit == 0)
            break;
        message.push_back(unit);
    }
    bool usedDefault = false;
    std::string text = platform::wideToBytes(message.data(), message.size(), &usedDefault);
    if (usedDefault)
        text.clear();
    writeReply("info", {"ASR1802", text, readU32(record, kRecordValue1), readU32(record, kRecordValue2),
                        readU32(record, kRecordCode)});
}

void DOWNLOAD_CDECL onAbootMessage(const char* message, void* context)
{
    const BridgeState* bridge = static_cast<const BridgeState*>(context);
    if (!bridge || bridge->inCall.load())
        return;
    writeReply("info", {"ASR1601", message ? message : ""});
}
