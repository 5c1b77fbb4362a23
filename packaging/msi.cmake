# Builds the MSI of a Windows build (the `msi` target runs it):
#   cmake -DBUILD_DIR=DIR -DVERSION=A.B.C -DOUTPUT=FILE.msi -DWIXL=wixl -P packaging/msi.cmake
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
set(stage "${OUTPUT}.stage")
file(REMOVE_RECURSE "${stage}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${stage}"
                OUTPUT_QUIET RESULT_VARIABLE status)
if(status)
  message(FATAL_ERROR "cmake --install ${BUILD_DIR} failed (${status})")
endif()
# wixl finds each Source relative to the folder it runs in.
execute_process(COMMAND "${WIXL}" -a x86 -D "Version=${VERSION}" -D SourceDir= -o "${OUTPUT}"
                        "${CMAKE_CURRENT_LIST_DIR}/tarvolin.wxs"
                WORKING_DIRECTORY "${stage}" RESULT_VARIABLE status)
if(status)
  message(FATAL_ERROR "wixl failed (${status})")
endif()
message(STATUS "${OUTPUT}")
