# cmake -DROOT=<repository> -DBUILD=<Windows build> -DOBJDUMP=<x86_64-w64-mingw32-objdump> -DWORK=<folder>
#       -P package_test.cmake
#
# The folder we ship, as scripts/package-windows assembles it: the launcher imports only DLLs that Windows
# carries (WebView2Loader.dll is loaded at run time, never imported), carries its manifest, version record
# and icon, has the WebView2 loader beside it, and the licence texts are there.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${ROOT}/scripts/package-windows ${BUILD} ${WORK}/Varnok RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "scripts/package-windows failed")
endif()
foreach(file varnok-launcher.exe varnok-system.exe varnok-ops.exe WebView2Loader.dll)
  if(NOT EXISTS ${WORK}/Varnok/${file})
    message(FATAL_ERROR "the folder lacks ${file}")
  endif()
endforeach()

set(PROGRAM ${WORK}/Varnok/varnok-launcher.exe)
include(${CMAKE_CURRENT_LIST_DIR}/system_dlls_only.cmake)

# The resource directory's types (its first level, the entries indented least): 3 icon, 14 icon group,
# 16 version record, 24 manifest.
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE dump)
foreach(type 3 14 16 24)
  math(EXPR hex "${type}" OUTPUT_FORMAT HEXADECIMAL)
  string(REGEX REPLACE "^0x" "" hex "${hex}")
  if(NOT dump MATCHES "\n[0-9a-f]+   Entry: ID: 0x0*${hex},")
    message(FATAL_ERROR "varnok-launcher.exe has no resource of type ${type}")
  endif()
endforeach()

foreach(name openssl curl libzip zlib nlohmann-json fmt mingw-w64-runtime gcc-runtime webview2 font-ofl)
  file(SIZE ${WORK}/Varnok/licenses/${name}.txt size)
  if(NOT size GREATER 0)
    message(FATAL_ERROR "the licence text ${name}.txt is empty")
  endif()
endforeach()
