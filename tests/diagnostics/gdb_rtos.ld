ENTRY(crash_here)
SECTIONS
{
    .text 0x08000000 : { *(.text*) }
    .rtos 0x20000000 (NOLOAD) : { *(.rtos) }
}
