# The installers, made from the install rules' layout:
#   msi  (Windows builds)  tarvolin-VERSION.msi, wixl from packaging/tarvolin.wxs
#   deb  (POSIX builds)    package/tarvolin_VERSION_ARCH.deb, CPack's DEB generator
# Both carry TARVOLIN_PACKAGE_VERSION, the programs' own version
# (CMakeLists.txt).

if(WIN32)
  find_program(TARVOLIN_WIXL wixl)
  set(TARVOLIN_MSI "${CMAKE_BINARY_DIR}/tarvolin-${TARVOLIN_PACKAGE_VERSION}.msi")
  # With a certificate, the MSI and the programs in it are signed (osslsigncode).
  set(TARVOLIN_SIGN_CERT "" CACHE FILEPATH "PEM certificate to sign the MSI and its programs with (empty: unsigned)")
  set(TARVOLIN_SIGN_KEY "" CACHE FILEPATH "PEM private key of TARVOLIN_SIGN_CERT")
  add_custom_target(msi
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DVERSION=${TARVOLIN_PACKAGE_VERSION}
            -DOUTPUT=${TARVOLIN_MSI} -DWIXL=${TARVOLIN_WIXL}
            -DSIGN_CERT=${TARVOLIN_SIGN_CERT} -DSIGN_KEY=${TARVOLIN_SIGN_KEY} -P ${CMAKE_CURRENT_LIST_DIR}/msi.cmake
    COMMENT "Windows installer ${TARVOLIN_MSI}"
    VERBATIM)
  add_dependencies(msi tarvolin_cgi tarvolinauth tarvolin_keygen tarvolin_admin)
  return()
endif()

# ---- the Debian package ----
# The package preset stops at configure where file or dpkg-dev is missing;
# other builds warn, and their deb target stops before it packs.
option(TARVOLIN_DEB_TOOLS_REQUIRED "Stop at configure where the deb target's tools are missing" OFF)
include(${CMAKE_CURRENT_LIST_DIR}/deb_tools.cmake)
set(TARVOLIN_DEB_DIR "${CMAKE_CURRENT_LIST_DIR}/debian")
set(TARVOLIN_DEB_BUILD "${CMAKE_BINARY_DIR}/packaging")
set(TARVOLIN_SAP_DIR "${TARVOLIN_INSTALL_DIR}SAP")

# Maintainer scripts and the logrotate configuration name the install directory.
foreach(script preinst postinst postrm)
  configure_file(${TARVOLIN_DEB_DIR}/${script}.in ${TARVOLIN_DEB_BUILD}/control/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
configure_file(${TARVOLIN_DEB_DIR}/conffiles ${TARVOLIN_DEB_BUILD}/control/conffiles COPYONLY)
configure_file(${TARVOLIN_DEB_DIR}/logrotate.in ${TARVOLIN_DEB_BUILD}/tarvolin.logrotate @ONLY)
configure_file(${TARVOLIN_DEB_DIR}/lintian-overrides.in ${TARVOLIN_DEB_BUILD}/tarvolin.lintian-overrides @ONLY)
foreach(page tarvolin_keygen.8 tarvolin_admin.8)
  configure_file(${TARVOLIN_DEB_DIR}/${page}.in ${TARVOLIN_DEB_BUILD}/${page} @ONLY)
endforeach()

# Compressed as Debian wants them: gzip -9n (no name or time stamp inside).
set(gzipped "")
foreach(file tarvolin_keygen.8 tarvolin_admin.8 changelog)
  if(file STREQUAL changelog)
    set(source ${TARVOLIN_DEB_DIR}/changelog)
  else()
    set(source ${TARVOLIN_DEB_BUILD}/${file})
  endif()
  add_custom_command(OUTPUT ${TARVOLIN_DEB_BUILD}/${file}.gz
    COMMAND gzip -9nc ${source} > ${TARVOLIN_DEB_BUILD}/${file}.gz
    DEPENDS ${source} VERBATIM)
  list(APPEND gzipped ${TARVOLIN_DEB_BUILD}/${file}.gz)
endforeach()
add_custom_target(tarvolin_deb_files ALL DEPENDS ${gzipped})

install(FILES ${TARVOLIN_DEB_BUILD}/tarvolin.logrotate DESTINATION etc/logrotate.d RENAME tarvolin)
# The gateway module's log folder (postinst: root:tarvolin 0770).
install(DIRECTORY DESTINATION var/log/tarvolin)
install(FILES ${TARVOLIN_DEB_BUILD}/tarvolin_keygen.8.gz ${TARVOLIN_DEB_BUILD}/tarvolin_admin.8.gz
        DESTINATION usr/share/man/man8)
# The guides, with every guide they link to.
install(FILES ${TARVOLIN_DEB_DIR}/copyright ${TARVOLIN_DEB_BUILD}/changelog.gz ${PROJECT_SOURCE_DIR}/docs/deploy.md
        ${PROJECT_SOURCE_DIR}/docs/rotation.md ${PROJECT_SOURCE_DIR}/docs/tokens.md
        ${PROJECT_SOURCE_DIR}/docs/troubleshooting.md ${PROJECT_SOURCE_DIR}/docs/admin.md
        ${PROJECT_SOURCE_DIR}/docs/reference.md
        DESTINATION usr/share/doc/tarvolin)
install(FILES ${TARVOLIN_DEB_BUILD}/tarvolin.lintian-overrides DESTINATION usr/share/lintian/overrides RENAME tarvolin)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvolin)
set(CPACK_PACKAGE_VERSION ${TARVOLIN_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR Marlux)
set(CPACK_PACKAGE_CONTACT "tarvolin maintainers <tarvolin@marlux.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "single sign-on from an authenticating proxy into an ITS gateway")
file(READ ${TARVOLIN_DEB_DIR}/description CPACK_PACKAGE_DESCRIPTION)
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# addgroup in postinst; the log's rotation; a CGI web server to run the CGI.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "lighttpd | apache2 | httpd-cgi")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${TARVOLIN_DEB_BUILD}/control/preinst ${TARVOLIN_DEB_BUILD}/control/postinst ${TARVOLIN_DEB_BUILD}/control/postrm ${TARVOLIN_DEB_BUILD}/control/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

add_custom_target(deb
  COMMAND ${CMAKE_COMMAND} -P ${CMAKE_CURRENT_LIST_DIR}/deb_tools.cmake
  COMMAND ${CMAKE_CPACK_COMMAND} -G DEB --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
  COMMAND ${CMAKE_COMMAND} -DDEB_DIR=${CMAKE_BINARY_DIR}/package -DAR=${CMAKE_AR}
          -P ${CMAKE_CURRENT_LIST_DIR}/deb_without_opt.cmake
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Debian package in ${CMAKE_BINARY_DIR}/package"
  VERBATIM)
add_dependencies(deb tarvolin_cgi tarvolinauth tarvolin_keygen tarvolin_admin tarvolin_deb_files)
