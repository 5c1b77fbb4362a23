# What the Debian package (target deb) needs beyond the compiler, cmake and
# make, found or named:
#   file            (package file)      CPack's DEB generator reads each program
#                                       with it, to strip it and to list its libraries
#   dpkg-shlibdeps  (package dpkg-dev)  the package's Depends on the libraries the
#                                       programs link (libc6, libstdc++6, libgcc-s1)
# Without file CPack stops half way ("CPackDeb: file utility is not
# available"); without dpkg-shlibdeps it makes a package that depends on
# adduser alone, which installs on a host without the C++ runtime and fails
# there at the first run. So both are checked before anything is packed.
#   include(packaging/deb_tools.cmake)   at configure: a warning, or an error
#                                        where TARVOLIN_DEB_TOOLS_REQUIRED is on
#   cmake -P packaging/deb_tools.cmake   at package time: an error
find_program(TARVOLIN_FILE_PROGRAM file NO_CACHE)
find_program(TARVOLIN_SHLIBDEPS_PROGRAM dpkg-shlibdeps NO_CACHE)
set(tarvolin_deb_missing "")
if(NOT TARVOLIN_FILE_PROGRAM)
  list(APPEND tarvolin_deb_missing "file (package file)")
endif()
if(NOT TARVOLIN_SHLIBDEPS_PROGRAM)
  list(APPEND tarvolin_deb_missing "dpkg-shlibdeps (package dpkg-dev)")
endif()
if(tarvolin_deb_missing)
  list(JOIN tarvolin_deb_missing " and " tarvolin_deb_missing)
  set(tarvolin_deb_text "The Debian package (target deb) cannot be built here: it needs ${tarvolin_deb_missing}, "
      "which are not installed. Install them with: apt-get install --no-install-recommends file dpkg-dev")
  string(JOIN "" tarvolin_deb_text ${tarvolin_deb_text})
  if(CMAKE_SCRIPT_MODE_FILE OR TARVOLIN_DEB_TOOLS_REQUIRED)
    message(FATAL_ERROR "${tarvolin_deb_text}")
  else()
    message(WARNING "${tarvolin_deb_text}")
  endif()
endif()
