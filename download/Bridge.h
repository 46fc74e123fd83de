#pragma once

// The bridge state and the requests that drive the vendor download
// libraries: IFL_SWD and WtptpDownLoad for the boot-loader download of
// ASR1802 targets, aboot for the download engine of ASR1601 targets.

#include "Platform.h"
#include "RequestParser.h"

#include <atomic>
#include <cstdint>

enum BridgeStateValue : uint32_t {
    StateIdle = 0,
    StateBlStarted = 1,
    StateAbootDone = 2,
};

enum ResultCode : int32_t {
    ResultDone = 0,
    ResultNotAvailable = 2,
    ResultMalformed = 3,
    ResultBusy = 5,
    ResultVendorFailed = 6,
    ResultNoParams = 8,
};

// The vendor entry points, as the bridge calls them.
using AbootMessageFn = void(DOWNLOAD_CDECL*)(const char* message, void* context);
using BlProgressFn = void(DOWNLOAD_STDCALL*)(uint32_t, uint32_t, const uint8_t* record);

using MallocInstanceParamsFn = void*(DOWNLOAD_CDECL*)();
using FreeInstanceParamsFn = void(DOWNLOAD_CDECL*)(void* params);
using ReadBlfFn = uint8_t(DOWNLOAD_CDECL*)(void* params, const char16_t* path);
using PrepareUploadFn = uint8_t(DOWNLOAD_CDECL*)(void* params, const char16_t* path);
using InitializeBlFn = uint32_t(DOWNLOAD_CDECL*)(void* params);
using TerminateBlFn = void(DOWNLOAD_CDECL*)();
using AbootVoidFn = void(DOWNLOAD_CDECL*)();
using AbootRegisterCbFn = void(DOWNLOAD_CDECL*)(AbootMessageFn callback, void* context);
using AbootStringFn = int32_t(DOWNLOAD_CDECL*)(const char* argument);
using AbootUnusedFn = void(DOWNLOAD_CDECL*)();

struct BridgeState
{
    uint32_t state;

    platform::LibraryHandle iflSwd;
    platform::LibraryHandle wtptp;
    ReadBlfFn readBlf;
    MallocInstanceParamsFn mallocInstanceParams;
    FreeInstanceParamsFn freeInstanceParams;
    PrepareUploadFn prepareUpload;
    InitializeBlFn initializeBl;
    TerminateBlFn terminateBl;

    platform::LibraryHandle aboot;
    AbootVoidFn abootEngineInit;
    AbootVoidFn abootEngineExit;
    AbootRegisterCbFn abootEngineRegisterCb;
    AbootVoidFn abootEngineUnregisterCb;
    AbootUnusedFn abootDownloadConfigTrainings;   // resolved, never called
    AbootUnusedFn abootDownloadGetTrainings;      // resolved, never called
    AbootStringFn abootDownloadInit;
    AbootStringFn abootDownloadStart;
    AbootVoidFn abootDownloadStop;
    AbootStringFn abootDownloadEnableDevice;
    AbootUnusedFn abootReleaseListProducts;       // resolved, never called
    AbootUnusedFn abootReleaseGenerate;           // resolved, never called

    uint8_t uploadFlag;
    uint8_t* params;
    // InitializeBL was given the current block, so the boot-loader engine may
    // still use it until TerminateBL.
    bool engineHoldsParams;
    std::atomic<bool> inCall;
};

// The one bridge of the process, zero at start.
BridgeState& bridgeState();

// A view of one parsed request line; fields the line does not supply read
// as empty.
class Request
{
public:
    Request(const RequestField* fields, uint8_t count) : fields_(fields), count_(count) {}
    const RequestField& field(unsigned index) const;

private:
    const RequestField* fields_;
    uint8_t count_;
};

// Requests 2 to 6 and 8; each writes its "result" reply.
void loadVendorLibraries(BridgeState& bridge);
void readBlf(BridgeState& bridge, const Request& request);
void prepareUpload(BridgeState& bridge, const Request& request);
void initializeBl(BridgeState& bridge);
void abootOperation(BridgeState& bridge, const Request& request);
void unloadVendorLibraries(BridgeState& bridge);

// The callbacks the vendor libraries call, on their own threads too.
void DOWNLOAD_STDCALL onBlProgress(uint32_t unused1, uint32_t unused2, const uint8_t* record);
void DOWNLOAD_CDECL onAbootMessage(const char* message, void* context);
