// tools / Vennolt: formats one printf-style trace record whose arguments are
// packed behind its format string. Keeps no state; safe on several threads.
#pragma once

#include <stdint.h>

#include "TraceExport.h"

// Width, precision and '*' values are saturated at this value.
#define QVM_PRINTF_FIELD_MAX 65535

TRACE_API uint32_t TRACE_CALL QvmPrintf(const char *record, uint32_t recordSize, char *out,
                                        uint32_t outSize, int packed);
TRACE_API int TRACE_CALL pyDiff(const uint8_t *a, const uint8_t *b, int length);
