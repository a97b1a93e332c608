# Release builds take the compiler and linker flags Debian builds its own
# packages with, as dpkg-buildflags gives them, with every hardening feature
# on: the window runs as root through pkexec, so it gets the stack
# protector, fortified libc calls, a position-independent executable, a
# read-only relocation table resolved at start (BIND_NOW), stack-clash
# protection and control-flow protection. Flags a developer
# sets in the environment (DEB_CFLAGS_APPEND and the like) are honoured by
# dpkg-buildflags itself.

option(NULLVANE_DEBIAN_BUILDFLAGS "Build release configurations with dpkg-buildflags' hardening flags" ON)

if(NOT NULLVANE_DEBIAN_BUILDFLAGS OR NOT CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  return()
endif()
find_program(NULLVANE_DPKG_BUILDFLAGS dpkg-buildflags DOC "Debian's build flags (dpkg-dev)")
if(NOT NULLVANE_DPKG_BUILDFLAGS)
  message(STATUS "Build flags: dpkg-buildflags not found, building without Debian's hardening flags")
  return()
endif()

function(_nullvane_buildflags _name _out)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                          ${NULLVANE_DPKG_BUILDFLAGS} --get ${_name}
                  OUTPUT_VARIABLE _flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${_name} failed")
  endif()
  separate_arguments(_flags UNIX_COMMAND "${_flags}")
  set(${_out} "${_flags}" PARENT_SCOPE)
endfunction()

_nullvane_buildflags(CPPFLAGS _cppflags)
_nullvane_buildflags(CFLAGS _cflags)
_nullvane_buildflags(CXXFLAGS _cxxflags)
_nullvane_buildflags(LDFLAGS _ldflags)
# The optimisation level stays the build type's own (-O2 in both release
# types); -g likewise.
list(REMOVE_ITEM _cflags -O2 -g)
list(REMOVE_ITEM _cxxflags -O2 -g)

add_compile_options(${_cppflags})
foreach(_flag IN LISTS _cflags)
  add_compile_options("$<$<COMPILE_LANGUAGE:C>:${_flag}>")
endforeach()
foreach(_flag IN LISTS _cxxflags)
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${_flag}>")
endforeach()
add_link_options(${_ldflags})
# Two protections dpkg-buildflags gives only on some releases and
# architectures: probing of every page of a large stack frame (so a stack
# cannot grow over another mapping unnoticed) and the CPU's control-flow
# checks (CET's shadow stack and indirect-branch targets). Added where the
# compiler takes them and dpkg-buildflags left them out.
include(CheckCCompilerFlag)
include(CheckCXXCompilerFlag)
foreach(_flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "NULLVANE_HAS${_flag}" _have)
  if(NOT _flag IN_LIST _cxxflags)
    check_cxx_compiler_flag(${_flag} ${_have}_CXX)
    if(${_have}_CXX)
      add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${_flag}>")
      list(APPEND _cxxflags ${_flag})
    endif()
  endif()
  if(NOT _flag IN_LIST _cflags)
    check_c_compiler_flag(${_flag} ${_have}_C)
    if(${_have}_C)
      add_compile_options("$<$<COMPILE_LANGUAGE:C>:${_flag}>")
    endif()
  endif()
endforeach()
# A position-independent executable needs -pie at link time as well as
# -fPIE when compiling (CMAKE_POSITION_INDEPENDENT_CODE).
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
string(REPLACE ";" " " _shown "${_cppflags};${_cxxflags};${_ldflags}")
message(STATUS "Build flags: Debian's release flags: ${_shown}")
