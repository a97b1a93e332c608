# The program's identity: its ids on the desktop, and the three outside
# addresses the help menu, the About box and the package carry. Each
# address is one cache setting; the guide and the contact left empty follow
# the home page.

# Application, desktop-entry, icon and AppStream id, and the prefix of the
# polkit action.
set(NULLVANE_APP_ID io.github.nullvane.Nullvane)
set(NULLVANE_POLKIT_ID io.github.nullvane.nullvane)
# The Debian revision of the package built from this version.
set(NULLVANE_DEBIAN_REVISION 1)

# example.org is reserved for documentation: a value of it that an earlier
# configure left in the cache is no address of the program's and is dropped.
foreach(_setting NULLVANE_HOME_PAGE NULLVANE_USER_GUIDE NULLVANE_CONTACT_MAIL)
  if("${${_setting}}" MATCHES "example\\.(org|com|net)")
    unset(${_setting} CACHE)
  endif()
endforeach()
set(NULLVANE_HOME_PAGE "https://github.com/nullvane/nullvane" CACHE STRING
    "Product home page opened by Help > Home Page and the About box")
set(NULLVANE_USER_GUIDE "" CACHE STRING
    "Online user guide opened by Help > Help when the guide is not installed (empty: taken from the home page)")
set(NULLVANE_CONTACT_MAIL "" CACHE STRING
    "Contact mail address shown in the About box (empty: taken from the home page)")
# The guide and the contact follow the home page unless set: on GitHub the
# guide is the Markdown the installed HTML is made from, and the contact is
# the project account's address there; elsewhere the guide is the site's
# user_guide.php and the contact its nullvane@ mailbox.
if(NOT NULLVANE_HOME_PAGE MATCHES "^([a-zA-Z][a-zA-Z0-9+.-]*://([^/?#]+))")
  message(FATAL_ERROR "NULLVANE_HOME_PAGE must be an absolute address such as https://host/")
endif()
set(_site "${CMAKE_MATCH_1}")
set(_host "${CMAKE_MATCH_2}")
string(REGEX REPLACE "/+$" "" _home "${NULLVANE_HOME_PAGE}")
if(_home MATCHES "^https://github\\.com/([A-Za-z0-9-]+)/[A-Za-z0-9._-]+$")
  set(_guide_default "${_home}/blob/main/docs/user-guide.md")
  set(_contact_default "${CMAKE_MATCH_1}@users.noreply.github.com")
else()
  set(_guide_default "${_site}/user_guide.php")
  set(_contact_default "nullvane@${_host}")
endif()
if(NULLVANE_USER_GUIDE STREQUAL "")
  set(NULLVANE_USER_GUIDE "${_guide_default}")
endif()
if(NULLVANE_CONTACT_MAIL STREQUAL "")
  set(NULLVANE_CONTACT_MAIL "${_contact_default}")
endif()

