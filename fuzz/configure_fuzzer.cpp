// libFuzzer target for option setting through "configure" in a live interpreter.
//
// One interpreter with the package, one easy handle curl1 and one share handle scurl1 (so that
// -share has something to find) live for the whole run. An input is a sequence of steps, each
//     byte 0      option: index into the configure words (the package's 173, then those of
//                 libcurl's own options), plus 256 when bit 3 of byte 1 is set, modulo their count
//     byte 1      bit 0: the value is a byte array, else the bytes read as UTF-8 text (Tcl's
//                 lenient decoder, so any bytes give a valid string); bit 1: configure the option
//                 twice, so that what the first call stored is replaced and released; bit 2: after
//                 the step, copy the handle and reset it (below); bit 3: see byte 0
//     byte 2      length n of the value; 255, or fewer bytes left: the rest of the input
//     n bytes     the value
// and each step runs "curl1 configure WORD VALUE". Several steps in one input let a kept input
// replay a combination of options. After a step with bit 2, and after every 64th input, the handle
// is copied with duphandle, the copy deleted (when the copy could be made), and curl1 reset, which
// releases everything the options left in the record. The handle never performs: no transfer, no
// network. Files can still be touched at configure time (a form part's file contents, cookie files
// reloaded, the cookie jar written when a handle goes), so scripts/fuzz.sh runs this target in a
// scratch folder.
//
// Any answer other than TCL_OK or TCL_ERROR, and any sanitizer report, is a fault. Run with
// ASAN_OPTIONS=allocator_may_return_null=1, so that a huge request gets the null pointer that the
// code must handle rather than stopping the run.

#include "fetchwire.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

Tcl_Interp *interp;
Tcl_Obj *handle;
Tcl_Obj *configureWord;
std::vector<Tcl_Obj *> optionWords;
Tcl_Encoding utf8;
unsigned long inputs;

int evalOrDie(const char *script) {
    int code = Tcl_EvalEx(interp, script, -1, TCL_EVAL_GLOBAL);
    if (code != TCL_OK) {
        fprintf(stderr, "%s: %s\n", script, Tcl_GetStringResult(interp));
        abort();
    }
    return code;
}

Tcl_Obj *newWord(const char *text) {
    Tcl_Obj *obj = Tcl_NewStringObj(text, -1);
    Tcl_IncrRefCount(obj);
    return obj;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***argv) {
    Tcl_FindExecutable((*argv)[0]);
    interp = Tcl_CreateInterp();
    if (Fetchwire_Init(interp) != TCL_OK) {
        fprintf(stderr, "Fetchwire_Init: %s\n", Tcl_GetStringResult(interp));
        abort();
    }
    evalOrDie("::curl::init");
    handle = newWord(Tcl_GetStringResult(interp));
    evalOrDie("::curl::shareinit");
    utf8 = Tcl_GetEncoding(nullptr, "utf-8");
    configureWord = newWord("configure");
    // Every configure word, as ::curl::options lists them.
    evalOrDie("lmap o [::curl::options easy] {if {[lindex $o 0] eq {}} continue; lindex $o 0}");
    Tcl_Obj *list = Tcl_GetObjResult(interp);
    int count;
    Tcl_Obj **elements;
    Tcl_ListObjGetElements(nullptr, list, &count, &elements);
    for (int i = 0; i < count; i++) {
        optionWords.push_back(newWord(Tcl_GetString(elements[i])));
    }
    return 0;
}

namespace {

// The copy and reset step. duphandle may fail ("Couldn't create new handle."): libcurl 7.88
// cannot copy -postfields set without a size, it asks for a block of SIZE_MAX bytes.
void copyAndReset() {
    evalOrDie("if {![catch {curl1 duphandle} copy]} {$copy cleanup}; curl1 reset");
}

void configure(int index, int mode, const uint8_t *bytes, int length) {
    Tcl_Obj *value;
    if (mode & 1) {
        value = Tcl_NewByteArrayObj(bytes, length);
    } else {
        Tcl_DString text;
        Tcl_ExternalToUtfDString(utf8, reinterpret_cast<const char *>(bytes), length, &text);
        value = Tcl_NewStringObj(Tcl_DStringValue(&text), Tcl_DStringLength(&text));
        Tcl_DStringFree(&text);
    }
    Tcl_IncrRefCount(value);
    Tcl_Obj *words[] = {handle, configureWord, optionWords[index], value};
    for (int round = 0; round < ((mode & 2) ? 2 : 1); round++) {
        int code = Tcl_EvalObjv(interp, 4, words, TCL_EVAL_GLOBAL);
        if (code != TCL_OK && code != TCL_ERROR) {
            fprintf(stderr, "configure %s answered code %d: %s\n", Tcl_GetString(optionWords[index]), code,
                    Tcl_GetStringResult(interp));
            abort();
        }
    }
    Tcl_DecrRefCount(value);
    Tcl_ResetResult(interp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t at = 0;
    while (size - at >= 2) {
        int mode = data[at + 1];
        int index = (data[at] + ((mode & 8) ? 256 : 0)) % static_cast<int>(optionWords.size());
        at += 2;
        size_t length = at < size ? data[at++] : 0;
        if (length == 255 || length > size - at) {
            length = size - at;
        }
        configure(index, mode, data + at, static_cast<int>(length));
        at += length;
        if (mode & 4) {
            copyAndReset();
        }
    }
    if (++inputs % 64 == 0) {
        copyAndReset();
    }
    return 0;
}
