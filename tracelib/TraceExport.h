// Export decoration of the trace libraries' C functions. Everything else in
// the libraries is hidden; the linker version scripts back this up so that
// no C++ runtime template leaks into the dynamic symbol table.
#pragma once

#if defined(__i386__)
#define TRACE_CALL __attribute__((cdecl))
#else
#define TRACE_CALL
#endif

#ifdef __cplusplus
#define TRACE_EXTERN_C extern "C"
#else
#define TRACE_EXTERN_C
#endif

#ifdef TRACELIB_BUILDING
#define TRACE_API TRACE_EXTERN_C __attribute__((visibility("default")))
#else
#define TRACE_API TRACE_EXTERN_C
#endif
