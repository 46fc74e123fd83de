// qvm_tools: trace format database and host-data frame decoder.
//
// One database and one stream buffer per process, for one caller at a time.
// Diagnostics go to standard output, each line ending in "\r\n".
#pragma once

#include <stdint.h>

#include "TraceExport.h"

// The text written by pyQvmAnalyze and prvQvmTrace is cut at this many
// characters, so a caller's text area of this size always suffices.
#define QVM_TRACE_TEXT_MAX 8192
// A whole host-data frame (and so the raw area of pyQvmAnalyze) is below
// this many bytes.
#define QVM_TRACE_FRAME_MAX 8192
// Bytes of one item's format text.
#define QVM_TRACE_ITEM_TEXT 512

TRACE_API int TRACE_CALL pyQvmInitDB(void);
TRACE_API int TRACE_CALL pyQvmAddDBSector(uint32_t baseId, uint32_t itemCount);
TRACE_API int TRACE_CALL pyQvmAddDBItem(uint32_t baseId, uint32_t traceId, const char *text,
                                        uint32_t length);
TRACE_API int TRACE_CALL pyQvmAnalyze(const uint8_t *bytes, uint32_t count, char *text,
                                      int *secondWord, int *firstWord, char *tag,
                                      uint32_t *traceId, uint8_t *raw);
TRACE_API int TRACE_CALL pyQvmDeInitDB(void);
TRACE_API int TRACE_CALL prvQvmTrace(const char *format, uint32_t formatLength,
                                     const uint8_t *args, uint32_t argSize, char *out,
                                     uint8_t packed);
TRACE_API int TRACE_CALL pyDiff(const uint8_t *a, const uint8_t *b, int length);
