# A library the programs load by name at run time (the format library, the
# udisks2 client, the PDF writer). It exports only what it marks visible,
# and our static libraries linked into it stay its own: the program that
# loads it has its own copies, and neither may bind to the other's.
function(nullvane_private_module target)
  set_target_properties(${target} PROPERTIES
    AUTOMOC OFF
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${target} PRIVATE "LINKER:--exclude-libs,ALL" "LINKER:-z,defs" "LINKER:-Bsymbolic")
endfunction()
