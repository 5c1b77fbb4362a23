# Takes the folder /opt itself out of the .deb that CPack made (the `deb`
# target runs it after cpack):
#   cmake -DDEB_DIR=DIR -DAR=ar -P packaging/deb_without_opt.cmake
# dpkg counts every folder of a package's data archive as the package's and
# removes it with the package once it is empty: CPack's archive holds ./opt/,
# so a purge took /opt away. base-files makes /opt on every Debian system;
# without the entry dpkg leaves it alone. Everything below it stays.
cmake_minimum_required(VERSION 3.21)
foreach(var DEB_DIR AR)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "deb_without_opt.cmake: -D${var}=... is required")
  endif()
endforeach()
# One command in the work folder; any failure stops the build.
macro(run_step step)
  execute_process(COMMAND ${step} WORKING_DIRECTORY "${work}" RESULT_VARIABLE status)
  if(status)
    message(FATAL_ERROR "${deb}: ${step} failed (${status})")
  endif()
endmacro()

file(GLOB debs "${DEB_DIR}/*.deb")
foreach(deb IN LISTS debs)
  set(work "${deb}.work")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}")
  execute_process(COMMAND "${AR}" t "${deb}" OUTPUT_VARIABLE members RESULT_VARIABLE status)
  string(STRIP "${members}" members)
  string(REPLACE "\n" ";" members "${members}")
  if(status OR NOT members STREQUAL "debian-binary;control.tar.gz;data.tar.gz")
    message(FATAL_ERROR "${deb}: not the members CPack writes (${members})")
  endif()
  # The data archive made anew from its own members, in their order, less
  # ./opt/ (GNU tar's --delete loses members of CPack's archives).
  run_step("${AR};x;${deb}")
  run_step("gzip;-d;data.tar.gz")
  execute_process(COMMAND tar -tf data.tar WORKING_DIRECTORY "${work}" OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(status)
    message(FATAL_ERROR "${deb}: its data archive cannot be read (${status})")
  endif()
  string(REPLACE "\n" ";" listing "${listing}")
  list(REMOVE_ITEM listing "./opt/" "")
  string(REPLACE ";" "\n" listing "${listing}")
  file(WRITE "${work}/members" "${listing}\n")
  file(MAKE_DIRECTORY "${work}/tree")
  run_step("tar;-xpf;data.tar;-C;tree")
  run_step("tar;-cf;data.tar;-C;tree;--no-recursion;--owner=root:0;--group=root:0;--format=gnu;-T;${work}/members")
  run_step("gzip;-9n;data.tar")
  run_step("${AR};rcD;new.deb;debian-binary;control.tar.gz;data.tar.gz")
  file(RENAME "${work}/new.deb" "${deb}")
  file(REMOVE_RECURSE "${work}")
endforeach()
