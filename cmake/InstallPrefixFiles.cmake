# Run by `cmake --install` (and so by cpack): writes the files that name the
# installed program's own path — the desktop entry's Exec line, the polkit
# action's exec.path and the pkexec wrapper — because the prefix is known
# only now (`cmake --install --prefix`, or cpack's /usr), not at configure
# time. pkexec compares exec.path with the program it is asked to run, so the
# three must agree with where the program really lands.
#
# Set by the install rules before this runs: NULLVANE_PREFIX_TEMPLATES,
# NULLVANE_INSTALL_BINDIR, NULLVANE_INSTALL_DATADIR, NULLVANE_APP_ID,
# NULLVANE_POLKIT_ID.
#
# polkitd reads actions from /usr/share/polkit-1/actions only: under any
# other prefix the action file is installed but pkexec will not know it.

if(IS_ABSOLUTE "${NULLVANE_INSTALL_BINDIR}")
  set(NULLVANE_INSTALLED_BINDIR "${NULLVANE_INSTALL_BINDIR}")
else()
  set(NULLVANE_INSTALLED_BINDIR "${CMAKE_INSTALL_PREFIX}/${NULLVANE_INSTALL_BINDIR}")
endif()
if(IS_ABSOLUTE "${NULLVANE_INSTALL_DATADIR}")
  set(_datadir "${NULLVANE_INSTALL_DATADIR}")
else()
  set(_datadir "${CMAKE_INSTALL_PREFIX}/${NULLVANE_INSTALL_DATADIR}")
endif()

# The path lands in a shell script, an XML file and a desktop entry's Exec
# line, each with its own quoting; a path of plain characters needs none.
if(NOT NULLVANE_INSTALLED_BINDIR MATCHES "^/[A-Za-z0-9/._+-]*$")
  message(FATAL_ERROR "Cannot install the desktop entry and polkit action for the program folder "
                      "\"${NULLVANE_INSTALLED_BINDIR}\": use an absolute install prefix of letters, "
                      "digits and / . _ + - only")
endif()

string(RANDOM LENGTH 12 _run)
set(_staging "${NULLVANE_PREFIX_TEMPLATES}/installing-${_run}")
file(MAKE_DIRECTORY "${_staging}")
foreach(_file ${NULLVANE_APP_ID}.desktop ${NULLVANE_POLKIT_ID}.policy nullvane-pkexec)
  file(READ "${NULLVANE_PREFIX_TEMPLATES}/${_file}.in" _text)
  string(CONFIGURE "${_text}" _text @ONLY)
  file(WRITE "${_staging}/${_file}" "${_text}")
endforeach()

file(INSTALL DESTINATION "${NULLVANE_INSTALLED_BINDIR}" TYPE PROGRAM FILES "${_staging}/nullvane-pkexec")
file(INSTALL DESTINATION "${_datadir}/applications" TYPE FILE FILES "${_staging}/${NULLVANE_APP_ID}.desktop")
file(INSTALL DESTINATION "${_datadir}/polkit-1/actions" TYPE FILE
     FILES "${_staging}/${NULLVANE_POLKIT_ID}.policy")
file(REMOVE_RECURSE "${_staging}")
