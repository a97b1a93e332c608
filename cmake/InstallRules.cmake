# What `cmake --install` puts in place: both programs, the format library
# and the modules with Qt they load at run time, and what makes the window a
# desktop program — the desktop entry, the AppStream metainfo, icons in the
# hicolor theme, the polkit action that pkexec starts it under, and the man
# pages. The Debian package (cmake/InstallDebianPackage.cmake) is built from
# exactly these rules.

include(GNUInstallDirs)

# The format library is private to the programs: Debian's place for that is
# a folder of the package's own in the architecture's library folder
# (/usr/lib/x86_64-linux-gnu/nullvane), which the dynamic linker's cache
# does not cover, so installing it needs no ldconfig.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(NULLVANE_PRIVATE_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/nullvane)
else()
  set(NULLVANE_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/nullvane)
endif()

# The format library is loaded by file name through the program's run path.
# In the build tree that run path is a linker flag (format/) naming the build
# folder. An installed program, which may run as root (through
# nullvane-pkexec or sudo), must search nothing but its own library folder: after installing, its run path
# is replaced whole, relative to the program, so a package unpacked anywhere
# still finds its own library and no other.
file(RELATIVE_PATH _nullvane_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${NULLVANE_PRIVATE_LIBDIR})
set(NULLVANE_INSTALL_RUNPATH "$ORIGIN/${_nullvane_bin_to_lib}")

if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  set(_nullvane_bindir_at_install "\$ENV{DESTDIR}${CMAKE_INSTALL_BINDIR}")
else()
  set(_nullvane_bindir_at_install "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
endif()

set(_nullvane_programs nullvane-cli)
if(TARGET nullvane)
  list(APPEND _nullvane_programs nullvane)
endif()
# An install run path of CMake's own makes CMake pad the build-tree entry to
# its length, which leaves the room the rewrite below needs.
set_target_properties(${_nullvane_programs} PROPERTIES INSTALL_RPATH "${NULLVANE_INSTALL_RUNPATH}")
install(TARGETS ${_nullvane_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(_program IN LISTS _nullvane_programs)
  install(CODE "file(RPATH_SET FILE \"${_nullvane_bindir_at_install}/$<TARGET_FILE_NAME:${_program}>\"
                               NEW_RPATH \"${NULLVANE_INSTALL_RUNPATH}\")")
endforeach()
# The modules that bring Qt with them, loaded by name only when a command
# needs one: the udisks2 client (the CLI and the format library, as a user)
# and the PDF report writer (the CLI). They go with the format library.
set(_nullvane_modules nullvane_fmifs)
foreach(_module nullvane_udisks_module nullvane_report_pdf)
  if(TARGET ${_module})
    list(APPEND _nullvane_modules ${_module})
  endif()
endforeach()
# Their own dependencies are system libraries, which need no run path; the
# one Qt's project setup gives every target would only add folders for the
# loader to search.
set_target_properties(${_nullvane_modules} PROPERTIES INSTALL_RPATH "")
install(TARGETS ${_nullvane_modules}
        LIBRARY DESTINATION ${NULLVANE_PRIVATE_LIBDIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The format library loads the udisks2 module through its own run path (a
# library's dlopen searches the library's run path, not the program's): its
# own folder, and nothing else, rewritten after installing as the programs'.
if(TARGET nullvane_udisks_module)
  set(_nullvane_libdir_at_install "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${NULLVANE_PRIVATE_LIBDIR}")
  set_target_properties(nullvane_fmifs PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(CODE "file(RPATH_SET FILE \"${_nullvane_libdir_at_install}/$<TARGET_FILE_NAME:nullvane_fmifs>\"
                               NEW_RPATH \"\$ORIGIN\")")
endif()
# A stripped install (cpack's, or `cmake --install --strip`) also drops the
# compiler's notes, as Debian's own packages do; they only make the files
# larger.
if(CMAKE_STRIP)
  set(_nullvane_stripped "")
  foreach(_module IN LISTS _nullvane_modules)
    list(APPEND _nullvane_stripped "\${CMAKE_INSTALL_PREFIX}/${NULLVANE_PRIVATE_LIBDIR}/$<TARGET_FILE_NAME:${_module}>")
  endforeach()
  foreach(_program IN LISTS _nullvane_programs)
    list(APPEND _nullvane_stripped "${_nullvane_bindir_at_install}/$<TARGET_FILE_NAME:${_program}>")
  endforeach()
  list(TRANSFORM _nullvane_stripped REPLACE "^\\\${CMAKE" "\$ENV{DESTDIR}\${CMAKE")
  string(REPLACE ";" "\" \"" _nullvane_stripped "${_nullvane_stripped}")
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  foreach(_file \"${_nullvane_stripped}\")
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note \"\${_file}\"
                    RESULT_VARIABLE _stripped)
    if(NOT _stripped EQUAL 0)
      message(FATAL_ERROR \"Could not strip \${_file}\")
    endif()
  endforeach()
endif()")
endif()

set(_nullvane_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(_nullvane_generated ${PROJECT_BINARY_DIR}/packaging)

# Man pages, and the other files made at build time, compressed as Debian
# ships them (-n: no name or time stamp, so the same source gives the same
# bytes). nullvane_install_files builds them all.
find_program(NULLVANE_GZIP gzip REQUIRED)
set(_nullvane_build_files "")
function(nullvane_compress_man_page page)
  add_custom_command(OUTPUT ${_nullvane_generated}/man/${page}.1.gz
    COMMAND ${NULLVANE_GZIP} -9 -n -k -f ${_nullvane_generated}/man/${page}.1
    DEPENDS ${_nullvane_generated}/man/${page}.1
    COMMENT "Compressing the man page ${page}.1"
    VERBATIM)
  list(APPEND _nullvane_build_files ${_nullvane_generated}/man/${page}.1.gz)
  set(_nullvane_build_files "${_nullvane_build_files}" PARENT_SCOPE)
  install(FILES ${_nullvane_generated}/man/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()

# nullvane-cli's page comes with the program, window or not. It lists the
# erasing patterns and the wipe options' items and defaults from their
# tables: its other values are filled in now, those when building, by a
# program that reads the tables (cli/man_page_options.cpp).
set(NULLVANE_PATTERN_LIST "@NULLVANE_PATTERN_LIST@")
configure_file(${_nullvane_packaging}/nullvane-cli.1.in ${_nullvane_generated}/man/nullvane-cli.1.in @ONLY)
add_custom_command(OUTPUT ${_nullvane_generated}/man/nullvane-cli.1
  COMMAND nullvane_man_page_options ${_nullvane_generated}/man/nullvane-cli.1.in
          ${_nullvane_generated}/man/nullvane-cli.1
  DEPENDS ${_nullvane_generated}/man/nullvane-cli.1.in nullvane_man_page_options
  COMMENT "Writing the man page nullvane-cli.1 with the pattern list and the wipe options"
  VERBATIM)
nullvane_compress_man_page(nullvane-cli)

if(NOT TARGET nullvane)
  message(STATUS "Install rules: the window is not built, so only nullvane-cli, its man page and its format library are installed")
  add_custom_target(nullvane_install_files ALL DEPENDS ${_nullvane_build_files})
  return()
endif()

# The addresses and names the About box shows (cmake/NullvaneIdentity.cmake,
# cmake/HelpSettings.cmake) are the ones the desktop files carry.
foreach(_setting HOME_PAGE CONTACT_MAIL MAKER USER_GUIDE)
  string(REPLACE "&" "&amp;" _value "${NULLVANE_${_setting}}")
  string(REPLACE "<" "&lt;" _value "${_value}")
  string(REPLACE ">" "&gt;" _value "${_value}")
  set(NULLVANE_XML_${_setting} "${_value}")
endforeach()

configure_file(${_nullvane_packaging}/${NULLVANE_APP_ID}.metainfo.xml.in
               ${_nullvane_generated}/${NULLVANE_APP_ID}.metainfo.xml @ONLY)
configure_file(${_nullvane_packaging}/copyright.in ${_nullvane_generated}/copyright @ONLY)
install(FILES ${_nullvane_generated}/${NULLVANE_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# Debian's place for the package's licence, named after the package.
install(FILES ${_nullvane_generated}/copyright DESTINATION ${NULLVANE_DOCDIR})
# Tags lintian raises that do not apply to this package, each with its reason.
install(FILES ${_nullvane_packaging}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME nullvane)
# Debian's changelog of the package (dpkg and lintian look for it),
# compressed as Debian ships it.
execute_process(COMMAND date -u -R -d "${NULLVANE_RELEASE_DATE} 12:00:00"
                OUTPUT_VARIABLE NULLVANE_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _date_result)
if(NOT _date_result EQUAL 0)
  message(FATAL_ERROR "NULLVANE_RELEASE_DATE \"${NULLVANE_RELEASE_DATE}\" is not a date (YYYY-MM-DD)")
endif()
configure_file(${_nullvane_packaging}/changelog.Debian.in ${_nullvane_generated}/changelog.Debian @ONLY)

# Files that name the installed program's own path: their other values are
# filled in now, the path when installing (see InstallPrefixFiles.cmake).
set(NULLVANE_INSTALLED_BINDIR "@NULLVANE_INSTALLED_BINDIR@")
set(_nullvane_prefix_templates
    ${NULLVANE_APP_ID}.desktop ${NULLVANE_POLKIT_ID}.policy nullvane-pkexec)
foreach(_file IN LISTS _nullvane_prefix_templates)
  configure_file(${_nullvane_packaging}/${_file}.in ${_nullvane_generated}/prefix/${_file}.in @ONLY)
endforeach()
install(CODE "set(NULLVANE_PREFIX_TEMPLATES \"${_nullvane_generated}/prefix\")
set(NULLVANE_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(NULLVANE_INSTALL_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
set(NULLVANE_APP_ID \"${NULLVANE_APP_ID}\")
set(NULLVANE_POLKIT_ID \"${NULLVANE_POLKIT_ID}\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/InstallPrefixFiles.cmake)

list(APPEND _nullvane_build_files ${_nullvane_generated}/changelog.Debian.gz)
add_custom_command(OUTPUT ${_nullvane_generated}/changelog.Debian.gz
  COMMAND ${NULLVANE_GZIP} -9 -n -k -f ${_nullvane_generated}/changelog.Debian
  DEPENDS ${_nullvane_generated}/changelog.Debian
  COMMENT "Compressing the Debian changelog"
  VERBATIM)
install(FILES ${_nullvane_generated}/changelog.Debian.gz DESTINATION ${NULLVANE_DOCDIR})
configure_file(${_nullvane_packaging}/nullvane.1.in ${_nullvane_generated}/man/nullvane.1 @ONLY)
nullvane_compress_man_page(nullvane)
file(CREATE_LINK nullvane.1.gz ${_nullvane_generated}/man/nullvane-pkexec.1.gz SYMBOLIC)
install(FILES ${_nullvane_generated}/man/nullvane-pkexec.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Icons: the drawing itself for every size, and bitmaps rendered from it for
# the panels and menus that want one.
set(_nullvane_icon ${_nullvane_packaging}/icons/${NULLVANE_APP_ID}.svg)
set(_nullvane_icon_theme ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
install(FILES ${_nullvane_icon} DESTINATION ${_nullvane_icon_theme}/scalable/apps)
find_program(NULLVANE_RSVG_CONVERT rsvg-convert DOC "Renders the launcher icon's PNG sizes (librsvg2-bin)")
set(NULLVANE_ICON_PNG_SIZES "")
if(NULLVANE_RSVG_CONVERT)
  set(NULLVANE_ICON_PNG_SIZES 16 24 32 48 64 128 256)
else()
  message(STATUS "Install rules: rsvg-convert not found, the launcher icon is installed as SVG only")
endif()
foreach(_size IN LISTS NULLVANE_ICON_PNG_SIZES)
  set(_png ${_nullvane_generated}/icons/${_size}x${_size}/${NULLVANE_APP_ID}.png)
  add_custom_command(OUTPUT ${_png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_nullvane_generated}/icons/${_size}x${_size}
    COMMAND ${NULLVANE_RSVG_CONVERT} --width ${_size} --height ${_size} --output ${_png} ${_nullvane_icon}
    DEPENDS ${_nullvane_icon}
    COMMENT "Rendering the ${_size}x${_size} launcher icon"
    VERBATIM)
  list(APPEND _nullvane_build_files ${_png})
  install(FILES ${_png} DESTINATION ${_nullvane_icon_theme}/${_size}x${_size}/apps)
endforeach()

add_custom_target(nullvane_install_files ALL DEPENDS ${_nullvane_build_files})

include(${CMAKE_CURRENT_LIST_DIR}/InstallDebianPackage.cmake)
