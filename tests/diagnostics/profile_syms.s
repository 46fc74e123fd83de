@ Profile buffer controls of a firmware, without contents: the tests load
@ the memory behind the symbols themselves. Assembled with NO_CTX=1 the
@ file has no gProfileCtx.
    .section .bss, "aw", %nobits
    .balign 4
.ifndef NO_CTX
    .global gProfileCtx
    .type gProfileCtx, %object
gProfileCtx:
    .space 16
    .size gProfileCtx, 16
.endif
    .balign 256
    .global g_halMapAccess
    .type g_halMapAccess, %object
g_halMapAccess:
    .space 64
    .size g_halMapAccess, 64
    .balign 256
    .global g_spalProfileControl
    .type g_spalProfileControl, %object
g_spalProfileControl:
    .space 12
    .size g_spalProfileControl, 12
    .balign 256
    .global gRfdigProfileCtxPtr
    .type gRfdigProfileCtxPtr, %object
gRfdigProfileCtxPtr:
    .space 16
    .size gRfdigProfileCtxPtr, 16
