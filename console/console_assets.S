/* The console page's assets, embedded with .incbin (the assets directory is on the include
   path); each is followed by a NUL. console_assets.cpp names them. */
.macro asset name, file
  .section .rodata
  .global \name
  .global \name\()_end
  .balign 16
\name:
  .incbin "\file"
\name\()_end:
  .byte 0
.endm

asset tv_asset_index_html, "index.html"
asset tv_asset_app_js, "app.js"
asset tv_asset_app_css, "app.css"
asset tv_asset_print_js, "print.js"
asset tv_asset_help_contents, "help/contents.html"
asset tv_asset_help_search, "help/search.html"
asset tv_asset_help_helponhelp, "help/helponhelp.html"
asset tv_asset_help_50, "help/50.html"
asset tv_asset_help_9000, "help/9000.html"
asset tv_asset_help_700, "help/700.html"
asset tv_asset_help_1000, "help/1000.html"
asset tv_asset_help_2000, "help/2000.html"
asset tv_asset_help_1700, "help/1700.html"

.section .note.GNU-stack,"",@progbits
