# The Debian package: `cpack` in the build folder (or the `package` target)
# makes nullvane_<version>-1_<arch>.deb from the install rules, installed
# under /usr.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nullvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "${NULLVANE_MAKER}")
set(CPACK_PACKAGE_CONTACT "${NULLVANE_MAKER} <${NULLVANE_CONTACT_MAIL}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# The long description as Debian wants it: lines that fit a terminal
# (cpack indents each by one blank), paragraphs apart; the synopsis above it
# is CPACK_PACKAGE_DESCRIPTION_SUMMARY.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Nullvane formats the drive you pick (NTFS, FAT or FAT32), fills all of its
free space with hidden files written in one of seven erasing patterns, from
one pass of zeros to a 35-pass pattern, and deletes them again, so that
nothing of what was on the drive can be read back.
.
A task log, a progress bar and a tray icon report the work; a disk data
viewer shows a volume's raw clusters and boot sector. The desktop entry
starts the window through pkexec; nullvane-cli does the same jobs in a
terminal, also on image files attached as drives.")

# Installed with DESTDIR under the real prefix, so that what the install
# rules write at install time (the program's path in the polkit action and
# the desktop entry) reads /usr, not cpack's staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${NULLVANE_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${NULLVANE_HOME_PAGE}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The libraries the programs link (Qt 6, libntfs-3g, libblkid, libcrypto, the C++
# runtime) are found by dpkg-shlibdeps. Listed by hand is what is used
# without being linked: Qt's SVG image plugin draws the window's pictures,
# the format library runs mkfs.fat and fsck.fat (dosfstools), mkntfs and
# ntfs-3g (ntfs-3g). util-linux is Essential, so it is on every Debian system
# and needs no entry. The window runs as the user and asks udisks2 for block
# devices; without it only image drives and root's direct opens work, so it
# is recommended rather than required. pkexec serves nullvane-pkexec, for
# those who start the whole window as root.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6svg6, dosfstools, ntfs-3g")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udisks2")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pkexec")

include(CPack)
