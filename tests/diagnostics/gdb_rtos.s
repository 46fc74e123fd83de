@ Firmware symbols of the GDB server tests: code the tasks stop in, the
@ crash context below __blue_screen_end and the FreeRTOS task lists, at
@ fixed addresses. Assembled for Cortex-M33 and Cortex-A5; with
@ --defsym BAD_PENDING=1 xPendingReadyList has 24 bytes, with
@ --defsym NO_RTOS=1 there are no task symbols at all.

    .syntax unified
    .thumb

    .text
    .global crash_here, task_idle, task_main, task_net
    .type crash_here, %function
crash_here:
    nop
    nop
    b crash_here
    .size crash_here, . - crash_here
    .type task_idle, %function
task_idle:
    nop
    nop
    b task_idle
    .size task_idle, . - task_idle
    .type task_main, %function
task_main:
    nop
    nop
    b task_main
    .size task_main, . - task_main
    .type task_net, %function
task_net:
    nop
    nop
    b task_net
    .size task_net, . - task_net

    .section .rtos, "aw", %nobits
    .global crash_context, __blue_screen_end
crash_context:
    .space 0x70
__blue_screen_end:

.ifndef NO_RTOS
    .org 0x80
    .global pxCurrentTCB
    .type pxCurrentTCB, %object
pxCurrentTCB:
    .space 4
    .size pxCurrentTCB, 4

    .org 0x100
    .global pxReadyTasksLists
    .type pxReadyTasksLists, %object
pxReadyTasksLists:
    .space 160
    .size pxReadyTasksLists, 160

    .org 0x200
    .global xDelayedTaskList1
    .type xDelayedTaskList1, %object
xDelayedTaskList1:
    .space 20
    .size xDelayedTaskList1, 20

    .org 0x220
    .global xDelayedTaskList2
    .type xDelayedTaskList2, %object
xDelayedTaskList2:
    .space 20
    .size xDelayedTaskList2, 20

    .org 0x240
    .global xPendingReadyList
    .type xPendingReadyList, %object
xPendingReadyList:
.ifdef BAD_PENDING
    .space 24
    .size xPendingReadyList, 24
.else
    .space 20
    .size xPendingReadyList, 20
.endif

    .org 0x260
    .global xSuspendedTaskList
    .type xSuspendedTaskList, %object
xSuspendedTaskList:
    .space 20
    .size xSuspendedTaskList, 20
.endif

    .org 0x300
