# Cross build for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#     -DTCL_TCLSH=<Tcl for Windows>/bin/tclsh86.exe -DCURL_ROOT=<libcurl for Windows>
# The library is loaded, for the options page and the tests, into that tclsh86.exe under wine
# (cmake/wine-run.sh). Either flavour of the compiler (win32 or posix threads) will do; the default
# is the one the system's alternatives name.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(FETCHWIRE_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${FETCHWIRE_MINGW}-gcc)
set(CMAKE_CXX_COMPILER ${FETCHWIRE_MINGW}-g++)
set(CMAKE_RC_COMPILER ${FETCHWIRE_MINGW}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${FETCHWIRE_MINGW})
# Programs of the build machine; libraries and headers of Windows, from the mingw root or from the
# prefixes named on the command line.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
