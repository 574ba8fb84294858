@ Word relocations a C compiler rarely emits: PC-relative, TARGET1, addends.
    .syntax unified
    .thumb
    .section .rodata, "a", %progbits
    .align 2
    .global words
words:
    .word fw_value - .
    .word fw_notify(target1)
    .word fw_value + 8
    .word local_target
    .word local_target - . + 4

    .text
    .thumb_func
local_target:
    bx lr
