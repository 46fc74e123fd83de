/*
 * Counts the positions where two byte buffers of the given length differ; 0 for null buffers or a
 * length below 1.
 */
#include <stdint.h>

#include "TraceExport.h"

TRACE_API int TRACE_CALL pyDiff(const uint8_t *a, const uint8_t *b, int length)
{
    if (length <= 0 || !a || !b)
        return 0;
    int differ = 0;
    for (int i = 0; i < length; ++i)
        differ += a[i] != b[i];
    return differ;
}
