# cmake -DOBJDUMP=<x86_64-w64-mingw32-objdump> -DPROGRAM=<file.exe> -P system_dlls_only.cmake
#
# The Windows program travels as one file: every DLL it imports must be one that Windows itself carries
# (the C runtime msvcrt included), none of the MinGW runtime or of the libraries it links.
cmake_policy(SET CMP0057 NEW)  # if(IN_LIST)
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
if(NOT imports)
  message(FATAL_ERROR "${PROGRAM} imports no DLL at all: not a program objdump could read")
endif()
set(system advapi32 bcrypt crypt32 dwmapi gdi32 iphlpapi kernel32 msvcrt ole32 oleaut32 shell32 shlwapi urlmon user32 version
           wintrust ws2_32)
foreach(import IN LISTS imports)
  string(REPLACE "DLL Name: " "" dll "${import}")
  string(TOLOWER "${dll}" dll)
  string(REGEX REPLACE "\\.dll$" "" name "${dll}")
  if(NOT name IN_LIST system AND NOT name MATCHES "^api-ms-win-")
    message(FATAL_ERROR "${PROGRAM} needs ${dll}, which Windows does not carry")
  endif()
  message(STATUS "${dll}")
endforeach()
