// libFuzzer target for the header-line parser, checked against the two Tcl regular expressions it
// stands for.
//
// curlParseHeaderLine replaces
//     "(.*?)(?::\s*)(.*?)(\r*)(\n)"       groups 1 and 2: name and value
//     "(^(HTTP|http)[^\r]+)(\r*)(\n)"     group 1: status line
// matched with Tcl_RegExpCompile/Tcl_RegExpExec. Every input is parsed both ways in a live
// interpreter and any difference (whether a pattern matched, or where a group begins and ends)
// aborts with both answers printed.
//
// The two views of the bytes: the parser stands for the patterns applied to the line as a C string,
// which Tcl decodes leniently as UTF-8 (a byte that starts no valid sequence is the character of
// the same code), so one character may span several bytes and \s matches Unicode white space such
// as U+00A0 and U+0085. The reference here is exactly that: Tcl_RegExpExec on a NUL-terminated copy
// of the line, with the groups read back as byte ranges by Tcl_RegExpRange. A C string ends at its
// first NUL while the parser reads all n bytes, so the two views agree only on lines without NUL:
// every NUL byte of the input is replaced by 0x01 for both sides. Bytes >= 0x80 stay as they are.
//
// After the comparison the raw line (NUL bytes included) also goes through curlHeaderReader with a
// record whose header array is "h", so the writes into the array run under the sanitizers as well.

#include "fetchwire.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

Tcl_Interp *interp;
curlEasyState record;
unsigned long inputs;

const char fieldPattern[] = "(.*?)(?::\\s*)(.*?)(\\r*)(\\n)";
const char statusPattern[] = "(^(HTTP|http)[^\r]+)(\r*)(\n)";

struct Span {
    bool matched;
    long start, end;  // byte offsets into the line
};

void printLine(const char *what, const uint8_t *data, size_t size) {
    fprintf(stderr, "%s (%zu bytes): \"", what, size);
    for (size_t i = 0; i < size; i++) {
        if (data[i] >= 0x20 && data[i] < 0x7f && data[i] != '"' && data[i] != '\\') {
            fputc(data[i], stderr);
        } else {
            fprintf(stderr, "\\x%02x", data[i]);
        }
    }
    fputs("\"\n", stderr);
}

void printSpan(const char *what, Span s) {
    if (s.matched) {
        fprintf(stderr, "  %s: [%ld, %ld)\n", what, s.start, s.end);
    } else {
        fprintf(stderr, "  %s: no match\n", what);
    }
}

// Matches pattern against the C string text and returns groups 1 and 2 as byte offsets.
bool tclMatch(const char *pattern, const char *text, Span groups[2]) {
    Tcl_RegExp re = Tcl_RegExpCompile(interp, pattern);
    if (re == nullptr) {
        fprintf(stderr, "cannot compile %s: %s\n", pattern, Tcl_GetStringResult(interp));
        abort();
    }
    int found = Tcl_RegExpExec(interp, re, text, text);
    if (found < 0) {
        fprintf(stderr, "regexp error: %s\n", Tcl_GetStringResult(interp));
        abort();
    }
    if (found == 0) {
        return false;
    }
    for (int g = 0; g < 2; g++) {
        const char *start = nullptr, *end = nullptr;
        Tcl_RegExpRange(re, g + 1, &start, &end);
        groups[g].matched = start != nullptr;
        groups[g].start = start ? start - text : -1;
        groups[g].end = start ? end - text : -1;
    }
    return true;
}

Span spanOf(const char *line, size_t size, const char *part, size_t length) {
    if (part < line || part > line + size || length > static_cast<size_t>(line + size - part)) {
        fprintf(stderr, "parser answer outside the line: offset %td, length %zu\n", part - line,
                length);
        abort();
    }
    return {true, static_cast<long>(part - line), static_cast<long>(part - line + length)};
}

bool same(Span a, Span b) {
    return a.matched == b.matched && (!a.matched || (a.start == b.start && a.end == b.end));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***argv) {
    Tcl_FindExecutable((*argv)[0]);
    interp = Tcl_CreateInterp();
    record.interp = interp;
    record.refCount = 1;  // the harness holds the record for the whole run: it is never freed
    record.headerVar = const_cast<char *>("h");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) {
        return 0;
    }
    // The line without NUL bytes, once exactly sized (a read one byte beyond the line is a heap
    // overflow) and once as a C string for Tcl.
    std::vector<char> buffer(data, data + size);
    for (char &c : buffer) {
        if (c == '\0') {
            c = '\1';
        }
    }
    std::string text(buffer.begin(), buffer.end());
    const char *line = size ? buffer.data() : "";

    Span tclField[2] = {}, tclStatus[2] = {};
    bool fieldFound = tclMatch(fieldPattern, text.c_str(), tclField);
    bool statusFound = tclMatch(statusPattern, text.c_str(), tclStatus);

    curlHeaderFields fields = curlParseHeaderLine(line, size);
    Span name = {}, value = {}, status = {};
    if (fields.hasField) {
        name = spanOf(line, size, fields.name, fields.nameLength);
        value = spanOf(line, size, fields.value, fields.valueLength);
    }
    if (fields.hasStatus) {
        status = spanOf(line, size, fields.status, fields.statusLength);
    }

    bool agree = fields.hasField == fieldFound && fields.hasStatus == statusFound
                 && (!fieldFound || (same(name, tclField[0]) && same(value, tclField[1])))
                 && (!statusFound || same(status, tclStatus[0]));
    if (!agree) {
        printLine("header parser and Tcl regular expressions differ on",
                  reinterpret_cast<const uint8_t *>(line), size);
        fprintf(stderr, " Tcl:\n");
        printSpan("name", fieldFound ? tclField[0] : Span{});
        printSpan("value", fieldFound ? tclField[1] : Span{});
        printSpan("status", statusFound ? tclStatus[0] : Span{});
        fprintf(stderr, " parser:\n");
        printSpan("name", name);
        printSpan("value", value);
        printSpan("status", status);
        abort();
    }

    std::vector<char> raw(data, data + size);
    char empty[1] = {0};
    if (curlHeaderReader(size ? raw.data() : empty, 1, size, &record) != size) {
        fprintf(stderr, "curlHeaderReader refused a line\n");
        abort();
    }
    if (++inputs % 1000 == 0) {
        Tcl_UnsetVar(interp, "h", 0);
    }
    return 0;
}
