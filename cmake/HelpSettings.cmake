# Build settings of the help menu and the About box: the three outside
# addresses, the maker's line, and the licence text, which is cut from the
# GNU GPL v3 at configure time and bundled as a resource, so the program
# never needs the licence file at run time.

set(NULLVANE_COPYRIGHT_YEAR "2026" CACHE STRING "Year of the maker's notice")
set(NULLVANE_MAKER "The Nullvane developers" CACHE STRING "Maker named in the notices")
set(NULLVANE_RELEASE_DATE "2026-12-20" CACHE STRING "Release date shown in the About box")
if(EXISTS /usr/share/common-licenses/GPL-3)
  set(_gpl_default /usr/share/common-licenses/GPL-3)
else()
  set(_gpl_default ${PROJECT_SOURCE_DIR}/LICENSE)
endif()
set(NULLVANE_GPL3_TEXT ${_gpl_default} CACHE FILEPATH "The GNU GPL v3 text the licence view is cut from")

foreach(_setting NULLVANE_HOME_PAGE NULLVANE_USER_GUIDE NULLVANE_CONTACT_MAIL NULLVANE_COPYRIGHT_YEAR NULLVANE_MAKER
                 NULLVANE_RELEASE_DATE)
  if("${${_setting}}" MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "${_setting} must not contain quotes, backslashes or line breaks")
  endif()
endforeach()

# The installed guide, as a path from the program's folder, so that a tree
# installed under any prefix (or a package unpacked anywhere) finds its own.
file(RELATIVE_PATH NULLVANE_GUIDE_FROM_BINDIR ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${NULLVANE_DOCDIR}/user-guide.html)

# The guide as the build writes it (docs/), for a program run from its
# build tree, which has no installed guide beside it.
set(NULLVANE_BUILD_TREE ${PROJECT_BINARY_DIR})
set(NULLVANE_BUILD_TREE_GUIDE ${PROJECT_BINARY_DIR}/docs/guide/user-guide.html)

# Gives `target` the help addresses, made from `template` with the settings
# above, and the licence view's text as the resource :/nullvane/licence/licence.txt.
function(nullvane_add_help_texts target template)
  set(_help_gen ${CMAKE_CURRENT_BINARY_DIR}/help_generated)
  configure_file(${template} ${_help_gen}/help_addresses.cpp @ONLY)
  target_sources(${target} PRIVATE ${_help_gen}/help_addresses.cpp)

  # The appendix "How to Apply These Terms to Your New Programs", from the
  # program notice on, with this program's name, year and maker filled in.
  if(NOT EXISTS "${NULLVANE_GPL3_TEXT}")
    message(FATAL_ERROR "GNU GPL v3 text not found at ${NULLVANE_GPL3_TEXT} (set NULLVANE_GPL3_TEXT)")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${NULLVANE_GPL3_TEXT}")
  file(READ "${NULLVANE_GPL3_TEXT}" _gpl)
  string(FIND "${_gpl}" "How to Apply These Terms to Your New Programs" _appendix)
  if(_appendix LESS 0)
    message(FATAL_ERROR "${NULLVANE_GPL3_TEXT} has no appendix \"How to Apply These Terms\"")
  endif()
  string(SUBSTRING "${_gpl}" ${_appendix} -1 _gpl)
  string(FIND "${_gpl}" "    This program is free software: you can redistribute it" _notice)
  set(_terminal "    <program>  Copyright (C) <year>  <name of author>")
  string(FIND "${_gpl}" "${_terminal}" _terminal_at)
  if(_notice LESS 0 OR _terminal_at LESS 0)
    message(FATAL_ERROR "${NULLVANE_GPL3_TEXT} does not read like the GNU GPL v3 appendix")
  endif()
  string(SUBSTRING "${_gpl}" ${_notice} -1 _gpl)
  string(REPLACE "${_terminal}"
         "    Nullvane  Copyright (C) ${NULLVANE_COPYRIGHT_YEAR}  ${NULLVANE_MAKER}" _gpl "${_gpl}")
  string(REGEX REPLACE "[ \t\r\n]+$" "" _gpl "${_gpl}")
  set(_licence "    Nullvane v${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR} - makes the data on a drive unrecoverable\n")
  string(APPEND _licence "    Copyright (C) ${NULLVANE_COPYRIGHT_YEAR}  ${NULLVANE_MAKER}\n\n${_gpl}\n")
  file(WRITE ${_help_gen}/licence/licence.txt.tmp "${_licence}")
  file(COPY_FILE ${_help_gen}/licence/licence.txt.tmp ${_help_gen}/licence/licence.txt ONLY_IF_DIFFERENT)

  qt_add_resources(${target} nullvane_licence
    PREFIX /nullvane
    BASE ${_help_gen}
    FILES ${_help_gen}/licence/licence.txt)
endfunction()
