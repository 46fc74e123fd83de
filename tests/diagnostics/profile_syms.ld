ENTRY(g_halMapAccess)
SECTIONS {
  .bss 0x20000000 (NOLOAD) : { *(.bss) }
}
