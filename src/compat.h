// Fetchwire: what differs between Tcl 8.6 and Tcl 9, in one place. A binary serves the Tcl major
// of the headers it was built with.

#ifndef FETCHWIRE_COMPAT_H
#define FETCHWIRE_COMPAT_H

#include <tcl.h>

#include <string>

#if TCL_MAJOR_VERSION < 9
// Tcl 9's type of lengths and counts; Tcl 8 uses int.
typedef int Tcl_Size;
// Tcl_InitStubs accepts this version up to the next major: any Tcl 8 from 8.1 on.
#define FETCHWIRE_TCL_STUBS_VERSION "8.1"
#else
#define FETCHWIRE_TCL_STUBS_VERSION "9.0"
#endif

// The bytes of a value by Tcl 8's rule: a character above U+00FF stands for its low byte. Tcl 9
// refuses such a value as a byte array; its bytes are then made in scratch, which holds them until
// it is changed or goes.
const unsigned char *curlBytesOf(Tcl_Obj *value, Tcl_Size *length, std::string &scratch);

#endif
