@ Symbols of the heap and allocation-record unit tests: one Thumb function
@ to name callers, and the firmware's data objects at fixed addresses.
    .syntax unified
    .thumb
    .text
    .global func_a
    .type func_a, %function
    .thumb_func
func_a:
    .space 0x40
    .size func_a, . - func_a

    .macro object name, address, size
    .global \name
    .type \name, %object
    .set \name, \address
    .size \name, \size
    .endm

    object gOsiMemRecordCount, 0x20000000, 4
    object gOsiMemRecordPos, 0x20000004, 4
    object gOsiMemRecords, 0x20000100, 64
    object gMemCtxType, 0x20000f00, 4
    object gOsiHeaps, 0x20001000, 8
    object osiCoreByteMemoryPool, 0x20002000, 72
    object osiDynByteMemoryPool, 0x20002100, 72
    object a_osi_blockMeminfo, 0x20002200, 24
