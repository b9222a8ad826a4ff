# Installs the package folder (library, pkgIndex.tcl and fetchwire-http.tcl) under the prefix of this install, which
# cmake --install --prefix may choose anew: into <prefix>/lib/tcltk where tclsh searches that
# (Debian's does for /usr/local and /usr, not <prefix>/lib), else into <prefix>/lib.
# FETCHWIRE_TCL_LIBDIR, when set, names the folder instead. The build's install step sets
# FETCHWIRE_TCLSH (the command that runs tclsh, with an emulator first for a cross build),
# FETCHWIRE_LIBRARY, FETCHWIRE_PKGINDEX, FETCHWIRE_HTTPAPI, FETCHWIRE_PKGDIR, FETCHWIRE_TCL_LIBDIR
# and FETCHWIRE_RUNTIME_DLLS (the DLLs a Windows library needs beside it).

cmake_policy(VERSION 3.16)
set(parent "${FETCHWIRE_TCL_LIBDIR}")
if(NOT parent)
  execute_process(COMMAND ${FETCHWIRE_TCLSH}
    INPUT_FILE "${CMAKE_CURRENT_LIST_DIR}/print-auto-path.tcl"
    OUTPUT_VARIABLE autoPath ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  separate_arguments(autoPath UNIX_COMMAND "${autoPath}")
  set(parent lib)
  if("${CMAKE_INSTALL_PREFIX}/lib/tcltk" IN_LIST autoPath)
    set(parent lib/tcltk)
  endif()
endif()
set(folder "${CMAKE_INSTALL_PREFIX}/${parent}/${FETCHWIRE_PKGDIR}")
file(INSTALL DESTINATION "${folder}" TYPE SHARED_LIBRARY FILES "${FETCHWIRE_LIBRARY}")
file(INSTALL DESTINATION "${folder}" TYPE FILE FILES "${FETCHWIRE_PKGINDEX}" "${FETCHWIRE_HTTPAPI}")
if(FETCHWIRE_RUNTIME_DLLS)
  file(INSTALL DESTINATION "${folder}" TYPE SHARED_LIBRARY FILES ${FETCHWIRE_RUNTIME_DLLS})
endif()
