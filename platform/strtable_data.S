/* The string table's source text, platform/strings.tbl, embedded as read-only data.
   Offers tv_strings_tbl_begin / tv_strings_tbl_end (the end is followed by a NUL). */
    .section .rodata.tv_strings_tbl, "a"
    .globl tv_strings_tbl_begin
    .globl tv_strings_tbl_end
    .hidden tv_strings_tbl_begin
    .hidden tv_strings_tbl_end
tv_strings_tbl_begin:
    .incbin TV_STRINGS_TBL
tv_strings_tbl_end:
    .byte 0
    .section .note.GNU-stack, "", @progbits
