# Builds the MSI of a Windows build (the `msi` target runs it):
#   cmake -DBUILD_DIR=DIR -DVERSION=A.B.C -DOUTPUT=FILE.msi -DWIXL=wixl
#         [-DSIGN_CERT=CERT.pem -DSIGN_KEY=KEY.pem] -P packaging/msi.cmake
# It lays the build out with `cmake --install` into FILE.msi.stage, then
# wixl packs that tree by packaging/tarvolin.wxs.
foreach(var BUILD_DIR VERSION OUTPUT)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "msi.cmake: -D${var}=... is required")
  endif()
endforeach()
if(NOT WIXL)
  message(FATAL_ERROR "wixl not found: install Debian's package wixl")
endif()
if(NOT VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$"
   OR CMAKE_MATCH_1 GREATER 255 OR CMAKE_MATCH_2 GREATER 255 OR CMAKE_MATCH_3 GREATER 65535)
  message(FATAL_ERROR "msi.cmake: VERSION ${VERSION} is not a Windows Installer version (255.255.65535 at most)")
endif()
# The version after VERSION, the upgrade's exclusive bound (tarvolin.wxs).
set(major ${CMAKE_MATCH_1})
set(minor ${CMAKE_MATCH_2})
set(build ${CMAKE_MATCH_3})
if(build LESS 65535)
  math(EXPR build "${build} + 1")
elseif(minor LESS 255)
  math(EXPR minor "${minor} + 1")
  set(build 0)
else()
  math(EXPR major "${major} + 1")
  set(minor 0)
  set(build 0)
endif()
set(next_version "${major}.${minor}.${build}")
set(stage "${OUTPUT}.stage")
file(REMOVE_RECURSE "${stage}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${stage}"
                OUTPUT_QUIET RESULT_VARIABLE status)
if(status)
  message(FATAL_ERROR "cmake --install ${BUILD_DIR} failed (${status})")
endif()
# Signed when a certificate is given (SIGN_CERT, a PEM certificate, with
# SIGN_KEY, its PEM private key): the programs in the stage, then the MSI,
# with osslsigncode.
if(SIGN_CERT)
  find_program(OSSLSIGNCODE osslsigncode)
  if(NOT OSSLSIGNCODE OR NOT SIGN_KEY)
    message(FATAL_ERROR "msi.cmake: signing needs osslsigncode (Debian's package osslsigncode) and -DSIGN_KEY=...")
  endif()
  function(sign file)
    execute_process(COMMAND "${OSSLSIGNCODE}" sign -certs "${SIGN_CERT}" -key "${SIGN_KEY}" -h sha256
                            -n "tarvolin single sign-on" -in "${file}" -out "${file}.signed"
                    OUTPUT_QUIET RESULT_VARIABLE status)
    if(status)
      message(FATAL_ERROR "osslsigncode could not sign ${file} (${status})")
    endif()
    file(RENAME "${file}.signed" "${file}")
  endfunction()
  file(GLOB_RECURSE programs "${stage}/*.exe" "${stage}/*.dll")
  foreach(program IN LISTS programs)
    sign("${program}")
  endforeach()
endif()
# wixl finds each Source relative to the folder it runs in.
execute_process(COMMAND "${WIXL}" -a x86 -D "Version=${VERSION}" -D "NextVersion=${next_version}" -D SourceDir= -o "${OUTPUT}"
                        "${CMAKE_CURRENT_LIST_DIR}/tarvolin.wxs"
                WORKING_DIRECTORY "${stage}" RESULT_VARIABLE status)
if(status)
  message(FATAL_ERROR "wixl failed (${status})")
endif()
if(SIGN_CERT)
  sign("${OUTPUT}")
endif()
message(STATUS "${OUTPUT}")
