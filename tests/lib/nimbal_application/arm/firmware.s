@ Firmware symbols the ARM fixtures import, each in a section of its own so
@ the reference link can put it where the loader's resolver says it is.
    .syntax unified
    .thumb

    .macro function name
    .section .fw.\name, "ax", %progbits
    .global \name
    .thumb_func
    .type \name, %function
\name:
    bx lr
    .endm

    .macro object name
    .section .fw.\name, "aw", %progbits
    .global \name
    .type \name, %object
\name:
    .word 0
    .endm

    function fw_notify
    function fw_near
    function fw_far
    function fw_far_other
    object fw_counter
    object fw_value
