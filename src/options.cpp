// Option setting: setopt and configure, the typed setters, the option table with one row per option,
// the vocabularies of the word options, multipart forms, and the options that keep handle state.

#include "fetchwire.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// ---- Row descriptions ----

enum class Conversion {
    String,       // SetoptChar
    Int,          // SetoptInt
    Long,         // SetoptLong
    OffT,         // SetoptCurlOffT
    Share,        // SetoptSHandle
    List,         // Tcl list to a libcurl string list kept in the record
    Word,         // one word of a vocabulary
    ProtocolList, // a list of protocol words, ORed
    Obsolete,     // refused with the row's text
    NoEffect,     // accepted and ignored
    Special,      // the row's own setter
};

// Bits that one row may combine, kept as an int and tested with &. curlSetOpts checks
// RefusedWhileRunning before it looks at the conversion, so the bit works for rows of any kind;
// CallsBack is looked at for String rows alone, and setting it on another kind changes nothing.
// Secret is read by shownValue when a refusal is put into words.
enum RowFlags {
    RefusedWhileRunning = 1,  // closes or replaces what libcurl uses during a transfer
    Secret = 2,               // the value is never shown in a message
    CallsBack = 4,            // libcurl may call the debug procedure while it takes the value
};

// Stands for "no libcurl option" in obsolete and ignored rows, and in special rows that only
// change the record, such as -command. Several rows share it, so a search of the table by option
// cannot tell them apart.
constexpr CURLoption noCurlOption = static_cast<CURLoption>(0);

using RowSetter = int (*)(Tcl_Interp *, curlEasyState *, Tcl_Obj *, int);

// What setListRow needs beyond the option itself. The field is a pointer to member, so one setter
// serves all the string lists of the record, and curlOptionListField can hand out the same field
// to other code.
struct ListRow {
    struct curl_slist *curlEasyState::*field;
    const char *notAList;        // text when the value is not a Tcl list
    const char *refused;         // text when libcurl refuses the list, or null for no message
};

// How setWordRow passes on a word once the vocabulary has given its position. The kinds differ
// mainly in what a refusal by libcurl shows: the number, the word, the text as given, nothing, or
// no failure at all.
enum class Handover {
    Long,            // SetoptLong with the word's value; a refusal names the number
    LongOrNumber,    // the same, or libcurl's own number in place of a word
    DirectWord,      // curl_easy_setopt; a refusal names the word
    DirectValue,     // curl_easy_setopt; a refusal names the value's text
    DirectSilent,    // curl_easy_setopt; a refusal fails without a message
    DirectIgnored,   // curl_easy_setopt; the answer is not looked at
    EncodingString,  // the word as a string, "all" as the empty string
};

// Two parallel arrays joined by position: Tcl_GetIndexFromObj finds the word, and the same
// position picks the value. The words end in a null pointer, the values have no end mark, and
// nothing checks that both have the same length, so a word and its value must be added or moved
// together.
struct Vocabulary {
    const char *const *words;
    const long *values;
    // The noun that Tcl puts into its own message for an unknown word, ahead of the list of
    // allowed words.
    const char *messageWord;
    Handover handover;
};

// One option of the package. Which of the last four pointers is set follows from the conversion:
// list for List, vocabulary for Word, text for Obsolete, setter for Special. curlSetOpts and the
// setters it calls use the matching pointer without a null test, so rows should be built with the
// helpers below, which keep the pair together.
struct OptionRow {
    const char *word;            // configure word, -url ...
    const char *curlWord;        // setopt word, CURLOPT_URL ...
    CURLoption option;           // libcurl option the row sets (noCurlOption: none)
    Conversion conversion;
    int flags;
    const ListRow *list;
    const Vocabulary *vocabulary;
    const char *text;            // Obsolete: the refusal text
    RowSetter setter;            // Special: the row's own steps
};

// Base form for conversions that need no extra pointer; the four trailing pointers stay null. It
// must not be used for List, Word, Obsolete or Special rows, whose handlers read one of those
// pointers.
constexpr OptionRow row(const char *word, const char *curlWord, CURLoption option,
                        Conversion conversion, int flags = 0) {
    return {word, curlWord, option, conversion, flags, nullptr, nullptr, nullptr, nullptr};
}
constexpr OptionRow str(const char *w, const char *c, CURLoption o, int flags = 0) {
    return row(w, c, o, Conversion::String, flags);
}
constexpr OptionRow integer(const char *w, const char *c, CURLoption o) {
    return row(w, c, o, Conversion::Int);
}
constexpr OptionRow lng(const char *w, const char *c, CURLoption o) {
    return row(w, c, o, Conversion::Long);
}
constexpr OptionRow offt(const char *w, const char *c, CURLoption o) {
    return row(w, c, o, Conversion::OffT);
}
// List rows carry RefusedWhileRunning without being asked. libcurl keeps the address of a string
// list rather than a copy, and setListRow frees the old list, which a running transfer could still
// be reading.
constexpr OptionRow list(const char *w, const char *c, CURLoption o, const ListRow *l) {
    return {w, c, o, Conversion::List, RefusedWhileRunning, l, nullptr, nullptr, nullptr};
}
// Word rows carry no flags: the values passed are numbers, or strings that libcurl copies, so
// nothing that a transfer points at is freed by changing them.
constexpr OptionRow word(const char *w, const char *c, CURLoption o, const Vocabulary *v) {
    return {w, c, o, Conversion::Word, 0, nullptr, v, nullptr, nullptr};
}
constexpr OptionRow protocols(const char *w, const char *c, CURLoption o) {
    return row(w, c, o, Conversion::ProtocolList);
}
constexpr OptionRow obsolete(const char *w, const char *c, const char *text) {
    return {w, c, noCurlOption, Conversion::Obsolete, 0, nullptr, nullptr, text, nullptr};
}
constexpr OptionRow noEffect(const char *w, const char *c) {
    return row(w, c, noCurlOption, Conversion::NoEffect);
}
// The setter gets the interpreter, the record, the value and the row's own position, which it
// needs only to name the option in a message. It returns a Tcl code, and may fail with an empty
// result: curlSetOpts then supplies the usual message.
constexpr OptionRow special(const char *w, const char *c, CURLoption o, RowSetter setter,
                            int flags = 0) {
    return {w, c, o, Conversion::Special, flags, nullptr, nullptr, nullptr, setter};
}

// ---- String lists ----

constexpr ListRow headerListRow = {&curlEasyState::headerList, "Header list invalid", nullptr};
// With no refused text, a list that libcurl turns down makes the option fail without a message
// from setListRow.
constexpr ListRow quoteListRow = {&curlEasyState::quoteList, "quote list invalid", nullptr};
constexpr ListRow postquoteListRow = {&curlEasyState::postquoteList, "postqoute invalid",
                                      "postqoute invalid"};
constexpr ListRow prequoteListRow = {&curlEasyState::prequoteList, "pretqoute invalid",
                                     "preqoute invalid"};
constexpr ListRow http200AliasesRow = {&curlEasyState::http200AliasesList, "http200aliases invalid",
                                       "http200aliases invalid"};
constexpr ListRow mailRcptRow = {&curlEasyState::mailRcptList, "mailrcpt invalid",
                                 "mailrcpt invalid"};
constexpr ListRow resolveRow = {&curlEasyState::resolveList, "invalid list", "resolve list invalid"};
constexpr ListRow telnetOptionsRow = {&curlEasyState::telnetOptionsList, "invalid list",
                                      "telnetoptions list invalid"};

// ---- Vocabularies: words in table order, each with the value it passes ----

const char *const netrcWords[] = {"optional", "ignored", "required", nullptr};
// The order follows the words, not the size of the constants: "ignored" is at position 1 and so
// passes CURL_NETRC_IGNORED. Sorting either array alone would silently change what a word means.
constexpr long netrcValues[] = {CURL_NETRC_OPTIONAL, CURL_NETRC_IGNORED, CURL_NETRC_REQUIRED};
constexpr Vocabulary netrcTable = {netrcWords, netrcValues, "netrc option", Handover::DirectWord};

const char *const sslversionWords[] = {"default", "tlsv1", "sslv2", "sslv3", "tlsv1_0", "tlsv1_1",
                                       "tlsv1_2", "tlsv1_3", nullptr};
// Positions run from 0 to 7; "tlsv1_2" is found at 6, and entry 6 here is CURL_SSLVERSION_TLSv1_2.
constexpr long sslversionValues[] = {
    CURL_SSLVERSION_DEFAULT, CURL_SSLVERSION_TLSv1, CURL_SSLVERSION_SSLv2, CURL_SSLVERSION_SSLv3,
    CURL_SSLVERSION_TLSv1_0, CURL_SSLVERSION_TLSv1_1, CURL_SSLVERSION_TLSv1_2,
    CURL_SSLVERSION_TLSv1_3};
// A number also sets the highest version: CURL_SSLVERSION_TLSv1_0 | CURL_SSLVERSION_MAX_TLSv1_2.
constexpr Vocabulary sslversion = {sslversionWords, sslversionValues, "sslversion ",
                                   Handover::LongOrNumber};

const char *const timeCondWords[] = {"ifmodsince", "ifunmodsince", "lastmod", nullptr};
constexpr long timeCondValues[] = {CURL_TIMECOND_IFMODSINCE, CURL_TIMECOND_IFUNMODSINCE,
                                   CURL_TIMECOND_LASTMOD};
constexpr Vocabulary timeCond = {timeCondWords, timeCondValues, "time cond option",
                                 Handover::DirectSilent};

// HTTP/3 is offered by headers that know it; a libcurl built without it refuses the value.
const char *const httpVersionWords[] = {"none", "1.0", "1.1", "2.0", "2TLS", "2_PRIOR_KNOWLEDGE",
#if LIBCURL_VERSION_NUM >= 0x075800
                                        "3", "3ONLY",
#endif
                                        nullptr};
// The condition around the last two values must stay the same as the one around the words "3" and
// "3ONLY". Those words sit at positions 6 and 7, and offering them without their values would read
// past the end of this array.
constexpr long httpVersionValues[] = {
    CURL_HTTP_VERSION_NONE, CURL_HTTP_VERSION_1_0, CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_2_0,
    CURL_HTTP_VERSION_2TLS, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE,
#if LIBCURL_VERSION_NUM >= 0x075800
    CURL_HTTP_VERSION_3, CURL_HTTP_VERSION_3ONLY,
#endif
};
constexpr Vocabulary httpVersionTable = {httpVersionWords, httpVersionValues, "http version",
                                         Handover::DirectValue};

// The word "deflated" asks for the content coding whose name is "deflate"; "all" is the empty
// string, with which libcurl offers every coding it supports.
const char *const encodingWords[] = {"identity", "deflated", "all", nullptr};
const char *const acceptEncodings[] = {"identity", "deflate", ""};
// The string passed comes from acceptEncodings at the same position, not from these numbers. The
// array must still have one entry for each word, because setWordRow reads the value before it
// looks at the handover.
constexpr long encodingValues[] = {0, 1, 2};
constexpr Vocabulary encodingTable = {encodingWords, encodingValues, "encoding",
                                      Handover::EncodingString};

const char *const proxyTypeWords[] = {"http", "http1.0", "socks4", "socks4a", "socks5", "socks5h",
                                      "https", nullptr};
constexpr long proxyTypeValues[] = {CURLPROXY_HTTP, CURLPROXY_HTTP_1_0, CURLPROXY_SOCKS4,
                                    CURLPROXY_SOCKS4A, CURLPROXY_SOCKS5, CURLPROXY_SOCKS5_HOSTNAME,
                                    CURLPROXY_HTTPS};
constexpr Vocabulary proxyTypeTable = {proxyTypeWords, proxyTypeValues, "proxy type",
                                       Handover::DirectIgnored};

const char *const httpAuthWords[] = {"basic", "digest", "digestie", "gssnegotiate", "ntlm", "any",
                                     "anysafe", "ntlmwb", "bearer", "awssigv4", nullptr};
// libcurl defines these as unsigned long bit masks, and "any" and "anysafe" are complements with
// the top bit set, so they do not fit a long without a cast. CURLAUTH_ANY is everything but the
// bit 16 of CURLAUTH_DIGEST_IE, which as a long is -17; SetoptLong hands on that same bit pattern.
constexpr long httpAuthValues[] = {
    static_cast<long>(CURLAUTH_BASIC), static_cast<long>(CURLAUTH_DIGEST),
    static_cast<long>(CURLAUTH_DIGEST_IE), static_cast<long>(CURLAUTH_GSSNEGOTIATE),
    static_cast<long>(CURLAUTH_NTLM), static_cast<long>(CURLAUTH_ANY),
    static_cast<long>(CURLAUTH_ANYSAFE), static_cast<long>(CURLAUTH_NTLM_WB),
    static_cast<long>(CURLAUTH_BEARER), static_cast<long>(CURLAUTH_AWS_SIGV4)};
constexpr Vocabulary httpAuthMethods = {httpAuthWords, httpAuthValues, "authentication method",
                                        Handover::Long};
// Position of "any" in httpAuthWords, counting from 0 (basic, digest, digestie, gssnegotiate,
// ntlm, any). setWordRow compares against it to set anyAuthFlag, so it has to change when a word
// is inserted before "any".
constexpr int httpAuthAny = 5;

const char *const ipresolveWords[] = {"whatever", "v4", "v6", nullptr};
constexpr long ipresolveValues[] = {CURL_IPRESOLVE_WHATEVER, CURL_IPRESOLVE_V4, CURL_IPRESOLVE_V6};
constexpr Vocabulary ipresolve = {ipresolveWords, ipresolveValues, "ip version", Handover::Long};

const char *const ftpsslWords[] = {"nope", "try", "control", "all", nullptr};
// Used by two rows, -ftpssl and -usessl, which set the same libcurl option; a change here affects
// both.
constexpr long ftpsslValues[] = {CURLUSESSL_NONE, CURLUSESSL_TRY, CURLUSESSL_CONTROL, CURLUSESSL_ALL};
constexpr Vocabulary ftpssl = {ftpsslWords, ftpsslValues, "ftps method ", Handover::Long};

const char *const ftpsslauthWords[] = {"default", "ssl", "tls", nullptr};
constexpr long ftpsslauthValues[] = {CURLFTPAUTH_DEFAULT, CURLFTPAUTH_SSL, CURLFTPAUTH_TLS};
constexpr Vocabulary ftpsslauth = {ftpsslauthWords, ftpsslauthValues, "ftpsslauth method ",
                                   Handover::Long};

// "default" passes CURLFTPMETHOD_MULTICWD, not CURLFTPMETHOD_DEFAULT.
const char *const ftpfilemethodWords[] = {"default", "multicwd", "nocwd", "singlecwd", nullptr};
constexpr long ftpfilemethodValues[] = {CURLFTPMETHOD_MULTICWD, CURLFTPMETHOD_MULTICWD,
                                        CURLFTPMETHOD_NOCWD, CURLFTPMETHOD_SINGLECWD};
constexpr Vocabulary ftpfilemethod = {ftpfilemethodWords, ftpfilemethodValues, "ftp file method ",
                                      Handover::Long};

const char *const sshauthtypesWords[] = {"publickey", "password", "host", "keyboard", "any", "agent",
                                         "gssapi", nullptr};
constexpr long sshauthtypesValues[] = {CURLSSH_AUTH_PUBLICKEY, CURLSSH_AUTH_PASSWORD,
                                       CURLSSH_AUTH_HOST, CURLSSH_AUTH_KEYBOARD, CURLSSH_AUTH_ANY,
                                       CURLSSH_AUTH_AGENT, CURLSSH_AUTH_GSSAPI};
constexpr Vocabulary sshauthtypes = {sshauthtypesWords, sshauthtypesValues, "ssh auth type ",
                                     Handover::Long};

const char *const postredirWords[] = {"301", "302", "all", "303", nullptr};
constexpr long postredirValues[] = {CURL_REDIR_POST_301, CURL_REDIR_POST_302, CURL_REDIR_POST_ALL,
                                    CURL_REDIR_POST_303};
// Shared by -post301 and -postredir, which both set CURLOPT_POSTREDIR. Each call passes one word's
// value, so a later call replaces the earlier choice instead of adding to it.
constexpr Vocabulary postredir = {postredirWords, postredirValues, "Postredir option ",
                                  Handover::Long};

const char *const ftpsslcccWords[] = {"none", "passive", "active", nullptr};
constexpr long ftpsslcccValues[] = {CURLFTPSSL_CCC_NONE, CURLFTPSSL_CCC_PASSIVE,
                                    CURLFTPSSL_CCC_ACTIVE};
constexpr Vocabulary ftpsslccc = {ftpsslcccWords, ftpsslcccValues, "Clear Command Channel option ",
                                  Handover::Long};

const char *const gssapidelegationWords[] = {"flag", "policyflag", "none", nullptr};
constexpr long gssapidelegationValues[] = {CURLGSSAPI_DELEGATION_FLAG,
                                           CURLGSSAPI_DELEGATION_POLICY_FLAG,
                                           CURLGSSAPI_DELEGATION_NONE};
constexpr Vocabulary gssapidelegation = {gssapidelegationWords, gssapidelegationValues,
                                         "GSS API delegation option ", Handover::Long};

// "all" stands between "tftp" and "imap".
const char *const protocolNames[] = {
    "http", "https", "ftp", "ftps", "scp", "sftp", "telnet", "ldap", "ldaps", "dict", "file", "tftp",
    "all", "imap", "imaps", "pop3", "pop3s", "smtp", "smtps", "rtsp", "rtmp", "rtmpt", "rtmpe",
    "rtmpte", "rtmps", "rtmpts", "gopher", nullptr};
// One bit for each protocol, in the order of protocolNames, so that setProtocolsRow can OR them.
// CURLPROTO_ALL at position 12 has all bits set; once "all" is in the list, the other words no
// longer change the result.
constexpr long protocolValues[] = {
    CURLPROTO_HTTP, CURLPROTO_HTTPS, CURLPROTO_FTP, CURLPROTO_FTPS, CURLPROTO_SCP, CURLPROTO_SFTP,
    CURLPROTO_TELNET, CURLPROTO_LDAP, CURLPROTO_LDAPS, CURLPROTO_DICT, CURLPROTO_FILE,
    CURLPROTO_TFTP, CURLPROTO_ALL, CURLPROTO_IMAP, CURLPROTO_IMAPS, CURLPROTO_POP3,
    CURLPROTO_POP3S, CURLPROTO_SMTP, CURLPROTO_SMTPS, CURLPROTO_RTSP, CURLPROTO_RTMP,
    CURLPROTO_RTMPT, CURLPROTO_RTMPE, CURLPROTO_RTMPTE, CURLPROTO_RTMPS, CURLPROTO_RTMPTS,
    CURLPROTO_GOPHER};

// ---- Rows with their own steps (defined below) ----

int setFile(Tcl_Interp *, curlEasyState *, Tcl_Obj *, int);
int setInFile(Tcl_Interp *, curlEasyState *, Tcl_Obj *, int);
int setTransferText(Tcl_Interp *, curlEasyState *, Tcl_Obj *, int);
int setErrorBuffer(Tcl_Interp *, curlEasyState *, Tcl_Obj *, int);
int setHttpPost(Tcl_Interp *, curlEasyState *, Tcl_Obj *, int);
int setWriteHeader(Tcl_Interp *, curlEasyState *, Tcl_Obj *, int);
int setStderr(Tcl_Interp *, curlEasyState *, Tcl_Obj *, int);
int setCommand(Tcl_Interp *, curlEasyState *, Tcl_Obj *, int);
int setPostFields(Tcl_Interp *, curlEasyState *, Tcl_Obj *, int);
int setCookieFile(Tcl_Interp *, curlEasyState *, Tcl_Obj *, int);

constexpr int busy = RefusedWhileRunning;

// The option table: index = position. configure takes the first word, setopt the second; the third
// column is the libcurl option that the row really sets.
constexpr OptionRow optionRows[] = {
    /*   0 */ str("-url", "CURLOPT_URL", CURLOPT_URL),
    /*   1 */ special("-file", "CURLOPT_FILE", CURLOPT_WRITEDATA, setFile, busy),
    /*   2 */ special("-infile", "CURLOPT_READDATA", CURLOPT_READDATA, setInFile, busy),
    /*   3 */ str("-useragent", "CURLOPT_USERAGENT", CURLOPT_USERAGENT),
    /*   4 */ str("-referer", "CURLOPT_REFERER", CURLOPT_REFERER),
    /*   5 */ integer("-verbose", "CURLOPT_VERBOSE", CURLOPT_VERBOSE),
    /*   6 */ integer("-header", "CURLOPT_HEADER", CURLOPT_HEADER),
    /*   7 */ integer("-nobody", "CURLOPT_NOBODY", CURLOPT_NOBODY),
    /*   8 */ str("-proxy", "CURLOPT_PROXY", CURLOPT_PROXY),
    /*   9 */ lng("-proxyport", "CURLOPT_PROXYPORT", CURLOPT_PROXYPORT),
    /*  10 */ integer("-httpproxytunnel", "CURLOPT_HTTPPROXYTUNNEL", CURLOPT_HTTPPROXYTUNNEL),
    /*  11 */ integer("-failonerror", "CURLOPT_FAILONERROR", CURLOPT_FAILONERROR),
    /*  12 */ lng("-timeout", "CURLOPT_TIMEOUT", CURLOPT_TIMEOUT),
    /*  13 */ lng("-lowspeedlimit", "CURLOPT_LOW_SPEED_LIMIT", CURLOPT_LOW_SPEED_LIMIT),
    /*  14 */ lng("-lowspeedtime", "CURLOPT_LOW_SPEED_TIME", CURLOPT_LOW_SPEED_TIME),
    /*  15 */ offt("-resumefrom", "CURLOPT_RESUME_FROM", CURLOPT_RESUME_FROM_LARGE),
    /*  16 */ offt("-infilesize", "CURLOPT_INFILESIZE", CURLOPT_INFILESIZE_LARGE),
    /*  17 */ integer("-upload", "CURLOPT_UPLOAD", CURLOPT_UPLOAD),
    /*  18 */ integer("-ftplistonly", "CURLOPT_FTPLISTONLY", CURLOPT_DIRLISTONLY),
    /*  19 */ integer("-ftpappend", "CURLOPT_FTPAPPEND", CURLOPT_APPEND),
    /*  20 */ word("-netrc", "CURLOPT_NETRC", CURLOPT_NETRC, &netrcTable),
    /*  21 */ integer("-followlocation", "CURLOPT_FOLLOWLOCATION", CURLOPT_FOLLOWLOCATION),
    /*  22 */ special("-transfertext", "CURLOPT_TRANSFERTEXT", CURLOPT_TRANSFERTEXT, setTransferText),
    /*  23 */ integer("-put", "CURLOPT_PUT", CURLOPT_PUT),
    /*  24 */ noEffect("-mute", "CURLOPT_MUTE"),
    /*  25 */ str("-userpwd", "CURLOPT_USERPWD", CURLOPT_USERPWD, Secret),
    /*  26 */ str("-proxyuserpwd", "CURLOPT_PROXYUSERPWD", CURLOPT_PROXYUSERPWD, Secret),
    /*  27 */ str("-range", "CURLOPT_RANGE", CURLOPT_RANGE),
    /*  28 */ special("-errorbuffer", "CURLOPT_ERRORBUFFER", CURLOPT_ERRORBUFFER, setErrorBuffer, busy),
    /*  29 */ lng("-httpget", "CURLOPT_HTTPGET", CURLOPT_HTTPGET),
    /*  30 */ integer("-post", "CURLOPT_POST", CURLOPT_POST),
    /*  31 */ special("-postfields", "CURLOPT_POSTFIELDS", CURLOPT_COPYPOSTFIELDS, setPostFields, busy),
    /*  32 */ noEffect("-postfieldssize", "CURLOPT_POSTFIELDSIZE"),
    /*  33 */ str("-ftpport", "CURLOPT_FTPPORT", CURLOPT_FTPPORT),
    /*  34 */ str("-cookie", "CURLOPT_COOKIE", CURLOPT_COOKIE),
    /*  35 */ special("-cookiefile", "CURLOPT_COOKIEFILE", CURLOPT_COOKIEFILE, setCookieFile),
    /*  36 */ list("-httpheader", "CURLOPT_HTTPHEADER", CURLOPT_HTTPHEADER, &headerListRow),
    /*  37 */ special("-httppost", "CURLOPT_HTTPPOST", CURLOPT_HTTPPOST, setHttpPost, busy),
    /*  38 */ str("-sslcert", "CURLOPT_SSLCERT", CURLOPT_SSLCERT),
    /*  39 */ str("-sslcertpasswd", "CURLOPT_SSLCERTPASSWD", CURLOPT_KEYPASSWD, Secret),
    /*  40 */ word("-sslversion", "CURLOPT_SSLVERSION", CURLOPT_SSLVERSION, &sslversion),
    /*  41 */ integer("-crlf", "CURLOPT_CRLF", CURLOPT_CRLF),
    /*  42 */ list("-quote", "CURLOPT_QUOTE", CURLOPT_QUOTE, &quoteListRow),
    /*  43 */ list("-postquote", "CURLOPT_POSTQUOTE", CURLOPT_POSTQUOTE, &postquoteListRow),
    /*  44 */ special("-writeheader", "CURLOPT_WRITEHEADER", CURLOPT_HEADERDATA, setWriteHeader, busy),
    /*  45 */ word("-timecondition", "CURLOPT_TIMECONDITION", CURLOPT_TIMECONDITION, &timeCond),
    /*  46 */ lng("-timevalue", "CURLOPT_TIMEVALUE", CURLOPT_TIMEVALUE),
    /*  47 */ str("-customrequest", "CURLOPT_CUSTOMREQUEST", CURLOPT_CUSTOMREQUEST),
    /*  48 */ special("-stderr", "CURLOPT_STDERR", CURLOPT_STDERR, setStderr, busy),
    /*  49 */ str("-interface", "CURLOPT_INTERFACE", CURLOPT_INTERFACE),
    /*  50 */ str("-krb4level", "CURLOPT_KRB4LEVEL", CURLOPT_KRBLEVEL),
    /*  51 */ lng("-sslverifypeer", "CURLOPT_SSL_VERIFYPEER", CURLOPT_SSL_VERIFYPEER),
    /*  52 */ str("-cainfo", "CURLOPT_CAINFO", CURLOPT_CAINFO),
    /*  53 */ lng("-filetime", "CURLOPT_FILETIME", CURLOPT_FILETIME),
    /*  54 */ lng("-maxredirs", "CURLOPT_MAXREDIRS", CURLOPT_MAXREDIRS),
    /*  55 */ lng("-maxconnects", "CURLOPT_MAXCONNECTS", CURLOPT_MAXCONNECTS),
    /*  56 */ obsolete("-closepolicy", "CURLOPT_CLOSEPOLICY", "option is obsolete"),
    /*  57 */ str("-randomfile", "CURLOPT_RANDOM_FILE", CURLOPT_RANDOM_FILE),
    /*  58 */ str("-egdsocket", "CURLOPT_EGDSOCKET", CURLOPT_EGDSOCKET),
    /*  59 */ lng("-connecttimeout", "CURLOPT_CONNECTTIMEOUT", CURLOPT_CONNECTTIMEOUT),
    /*  60 */ lng("-noprogress", "CURLOPT_NOPROGRESS", CURLOPT_NOPROGRESS),
    /*  61 */ special("-headervar", "CURLOPT_HEADERVAR", CURLOPT_HEADERFUNCTION, curlSetHeaderVar, busy),
    /*  62 */ special("-bodyvar", "CURLOPT_BODYVAR", CURLOPT_WRITEFUNCTION, curlSetBodyVar, busy),
    /*  63 */ special("-progressproc", "CURLOPT_PROGRESSPROC", CURLOPT_PROGRESSFUNCTION, curlSetProgressProc),
    /*  64 */ special("-canceltransvarname", "CURLOPT_CANCELTRANSVARNAME", noCurlOption, curlSetCancelVar),
    /*  65 */ special("-writeproc", "CURLOPT_WRITEPROC", CURLOPT_WRITEFUNCTION, curlSetWriteProc, busy),
    /*  66 */ special("-readproc", "CURLOPT_READPROC", CURLOPT_READFUNCTION, curlSetReadProc, busy),
    /*  67 */ lng("-sslverifyhost", "CURLOPT_SSL_VERIFYHOST", CURLOPT_SSL_VERIFYHOST),
    /*  68 */ str("-cookiejar", "CURLOPT_COOKIEJAR", CURLOPT_COOKIEJAR),
    /*  69 */ str("-sslcipherlist", "CURLOPT_SSL_CIPHER_LIST", CURLOPT_SSL_CIPHER_LIST),
    /*  70 */ word("-httpversion", "CURLOPT_HTTP_VERSION", CURLOPT_HTTP_VERSION, &httpVersionTable),
    /*  71 */ lng("-ftpuseepsv", "CURLOPT_FTP_USE_EPSV", CURLOPT_FTP_USE_EPSV),
    /*  72 */ str("-sslcerttype", "CURLOPT_SSLCERTTYPE", CURLOPT_SSLCERTTYPE),
    /*  73 */ str("-sslkey", "CURLOPT_SSLKEY", CURLOPT_SSLKEY),
    /*  74 */ str("-sslkeytype", "CURLOPT_SSLKEYTYPE", CURLOPT_SSLKEYTYPE),
    /*  75 */ str("-sslkeypasswd", "CURLOPT_SSLKEYPASSWD", CURLOPT_KEYPASSWD, Secret),
    /*  76 */ str("-sslengine", "CURLOPT_SSL_ENGINE", CURLOPT_SSLENGINE),
    /*  77 */ lng("-sslenginedefault", "CURLOPT_SSL_ENGINEDEFAULT", CURLOPT_SSLENGINE_DEFAULT),
    /*  78 */ list("-prequote", "CURLOPT_PREQUOTE", CURLOPT_PREQUOTE, &prequoteListRow),
    /*  79 */ special("-debugproc", "CURLOPT_DEBUGPROC", CURLOPT_DEBUGFUNCTION, curlSetDebugProc),
    /*  80 */ lng("-dnscachetimeout", "CURLOPT_DNS_CACHE_TIMEOUT", CURLOPT_DNS_CACHE_TIMEOUT),
    /*  81 */ lng("-dnsuseglobalcache", "CURLOPT_DNS_USE_GLOBAL_CACHE", CURLOPT_DNS_USE_GLOBAL_CACHE),
    /*  82 */ lng("-cookiesession", "CURLOPT_COOKIESESSION", CURLOPT_COOKIESESSION),
    /*  83 */ str("-capath", "CURLOPT_CAPATH", CURLOPT_CAPATH),
    /*  84 */ lng("-buffersize", "CURLOPT_BUFFERSIZE", CURLOPT_BUFFERSIZE),
    /*  85 */ lng("-nosignal", "CURLOPT_NOSIGNAL", CURLOPT_NOSIGNAL),
    /*  86 */ word("-encoding", "CURLOPT_ENCODING", CURLOPT_ACCEPT_ENCODING, &encodingTable),
    /*  87 */ word("-proxytype", "CURLOPT_PROXYTYPE", CURLOPT_PROXYTYPE, &proxyTypeTable),
    /*  88 */ list("-http200aliases", "CURLOPT_HTTP200ALIASES", CURLOPT_HTTP200ALIASES, &http200AliasesRow),
    /*  89 */ integer("-unrestrictedauth", "CURLOPT_UNRESTRICTED_AUTH", CURLOPT_UNRESTRICTED_AUTH),
    /*  90 */ lng("-ftpuseeprt", "CURLOPT_FTP_USE_EPRT", CURLOPT_FTP_USE_EPRT),
    /*  91 */ special("-command", "CURLOPT_NOSUCHOPTION", noCurlOption, setCommand),
    /*  92 */ word("-httpauth", "CURLOPT_HTTPAUTH", CURLOPT_HTTPAUTH, &httpAuthMethods),
    /*  93 */ lng("-ftpcreatemissingdirs", "CURLOPT_FTP_CREATE_MISSING_DIRS", CURLOPT_FTP_CREATE_MISSING_DIRS),
    /*  94 */ word("-proxyauth", "CURLOPT_PROXYAUTH", CURLOPT_PROXYAUTH, &httpAuthMethods),
    /*  95 */ lng("-ftpresponsetimeout", "CURLOPT_FTP_RESPONSE_TIMEOUT", CURLOPT_FTP_RESPONSE_TIMEOUT),
    /*  96 */ word("-ipresolve", "CURLOPT_IPRESOLVE", CURLOPT_IPRESOLVE, &ipresolve),
    /*  97 */ offt("-maxfilesize", "CURLOPT_MAXFILESIZE", CURLOPT_MAXFILESIZE_LARGE),
    /*  98 */ str("-netrcfile", "CURLOPT_NETRC_FILE", CURLOPT_NETRC_FILE),
    /*  99 */ word("-ftpssl", "CURLOPT_FTP_SSL", CURLOPT_USE_SSL, &ftpssl),
    /* 100 */ row("-share", "CURLOPT_SHARE", CURLOPT_SHARE, Conversion::Share, busy),
    /* 101 */ lng("-port", "CURLOPT_PORT", CURLOPT_PORT),
    /* 102 */ lng("-tcpnodelay", "CURLOPT_TCP_NODELAY", CURLOPT_TCP_NODELAY),
    /* 103 */ lng("-autoreferer", "CURLOPT_AUTOREFERER", CURLOPT_AUTOREFERER),
    /* 104 */ obsolete("-sourcehost", "CURLOPT_SOURCE_HOST", "option is obsolete"),
    /* 105 */ obsolete("-sourceuserpwd", "CURLOPT_SOURCE_USERPWD", "option is obsolete"),
    /* 106 */ obsolete("-sourcepath", "CURLOPT_SOURCE_PATH", "option is obsolete"),
    /* 107 */ obsolete("-sourceport", "CURLOPT_SOURCE_PORT", "option is obsolete, check '-ftpport'"),
    /* 108 */ obsolete("-pasvhost", "CURLOPT_PASV_HOST", "option is obsolete, check '-ftpport'"),
    /* 109 */ obsolete("-sourceprequote", "CURLOPT_SOURCE_PREQUOTE", "option is obsolete"),
    /* 110 */ obsolete("-sourcepostquote", "CURLOPT_SOURCE_POSTQUOTE", "option is obsolete"),
    /* 111 */ word("-ftpsslauth", "CURLOPT_FTPSSLAUTH", CURLOPT_FTPSSLAUTH, &ftpsslauth),
    /* 112 */ obsolete("-sourceurl", "CURLOPT_SOURCE_URL", "option is obsolete"),
    /* 113 */ obsolete("-sourcequote", "CURLOPT_SOURCE_QUOTE", "option is obsolete"),
    /* 114 */ str("-ftpaccount", "CURLOPT_FTP_ACCOUNT", CURLOPT_FTP_ACCOUNT),
    /* 115 */ lng("-ignorecontentlength", "CURLOPT_IGNORE_CONTENT_LENGTH", CURLOPT_IGNORE_CONTENT_LENGTH),
    /* 116 */ str("-cookielist", "CURLOPT_COOKIELIST", CURLOPT_COOKIELIST, CallsBack),
    /* 117 */ lng("-ftpskippasvip", "CURLOPT_FTP_SKIP_PASV_IP", CURLOPT_FTP_SKIP_PASV_IP),
    /* 118 */ word("-ftpfilemethod", "CURLOPT_FTP_FILEMETHOD", CURLOPT_FTP_FILEMETHOD, &ftpfilemethod),
    /* 119 */ lng("-localport", "CURLOPT_LOCALPORT", CURLOPT_LOCALPORT),
    /* 120 */ lng("-localportrange", "CURLOPT_LOCALPORTRANGE", CURLOPT_LOCALPORTRANGE),
    /* 121 */ offt("-maxsendspeed", "CURLOPT_MAX_SEND_SPEED_LARGE", CURLOPT_MAX_SEND_SPEED_LARGE),
    /* 122 */ offt("-maxrecvspeed", "CURLOPT_MAX_RECV_SPEED_LARGE", CURLOPT_MAX_RECV_SPEED_LARGE),
    /* 123 */ str("-ftpalternativetouser", "CURLOPT_FTP_ALTERNATIVE_TO_USER", CURLOPT_FTP_ALTERNATIVE_TO_USER),
    /* 124 */ lng("-sslsessionidcache", "CURLOPT_SSL_SESSIONID_CACHE", CURLOPT_SSL_SESSIONID_CACHE),
    /* 125 */ word("-sshauthtypes", "CURLOPT_SSH_AUTH_TYPES", CURLOPT_SSH_AUTH_TYPES, &sshauthtypes),
    /* 126 */ str("-sshpublickeyfile", "CURLOPT_SSH_PUBLIC_KEYFILE", CURLOPT_SSH_PUBLIC_KEYFILE),
    /* 127 */ str("-sshprivatekeyfile", "CURLOPT_SSH_PRIVATE_KEYFILE", CURLOPT_SSH_PRIVATE_KEYFILE),
    /* 128 */ lng("-timeoutms", "CURLOPT_TIMEOUT_MS", CURLOPT_TIMEOUT_MS),
    /* 129 */ lng("-connecttimeoutms", "CURLOPT_CONNECTTIMEOUT_MS", CURLOPT_CONNECTTIMEOUT_MS),
    /* 130 */ lng("-contentdecoding", "CURLOPT_HTTP_CONTENT_DECODING", CURLOPT_HTTP_CONTENT_DECODING),
    /* 131 */ lng("-transferdecoding", "CURLOPT_HTTP_TRANSFER_DECODING", CURLOPT_HTTP_TRANSFER_DECODING),
    /* 132 */ str("-krblevel", "CURLOPT_KRBLEVEL", CURLOPT_KRBLEVEL),
    /* 133 */ lng("-newfileperms", "CURLOPT_NEW_FILE_PERMS", CURLOPT_NEW_FILE_PERMS),
    /* 134 */ lng("-newdirectoryperms", "CURLOPT_NEW_DIRECTORY_PERMS", CURLOPT_NEW_DIRECTORY_PERMS),
    /* 135 */ str("-keypasswd", "CURLOPT_KEYPASSWD", CURLOPT_KEYPASSWD, Secret),
    /* 136 */ integer("-append", "CURLOPT_APPEND", CURLOPT_APPEND),
    /* 137 */ integer("-dirlistonly", "CURLOPT_DIRLISTONLY", CURLOPT_DIRLISTONLY),
    /* 138 */ word("-usessl", "CURLOPT_USE_SSL", CURLOPT_USE_SSL, &ftpssl),
    /* 139 */ word("-post301", "CURLOPT_POST301", CURLOPT_POSTREDIR, &postredir),
    /* 140 */ str("-sshhostpublickeymd5", "CURLOPT_SSH_HOST_PUBLIC_KEY_MD5", CURLOPT_SSH_HOST_PUBLIC_KEY_MD5),
    /* 141 */ lng("-proxytransfermode", "CURLOPT_PROXY_TRANSFER_MODE", CURLOPT_PROXY_TRANSFER_MODE),
    /* 142 */ str("-crlfile", "CURLOPT_CRLFILE", CURLOPT_CRLFILE),
    /* 143 */ str("-issuercert", "CURLOPT_ISSUERCERT", CURLOPT_ISSUERCERT),
    /* 144 */ lng("-addressscope", "CURLOPT_ADDRESS_SCOPE", CURLOPT_ADDRESS_SCOPE),
    /* 145 */ lng("-certinfo", "CURLOPT_CERTINFO", CURLOPT_CERTINFO),
    /* 146 */ word("-postredir", "CURLOPT_POSTREDIR", CURLOPT_POSTREDIR, &postredir),
    /* 147 */ str("-username", "CURLOPT_USERNAME", CURLOPT_USERNAME),
    /* 148 */ str("-password", "CURLOPT_PASSWORD", CURLOPT_PASSWORD, Secret),
    /* 149 */ str("-proxyuser", "CURLOPT_PROXYUSERNAME", CURLOPT_PROXYUSERNAME),
    /* 150 */ str("-proxypassword", "CURLOPT_PROXYPASSWORD", CURLOPT_PROXYPASSWORD, Secret),
    /* 151 */ lng("-tftpblksize", "CURLOPT_TFTP_BLKSIZE", CURLOPT_TFTP_BLKSIZE),
    /* 152 */ str("-socks5gssapiservice", "CURLOPT_SOCKS5_GSSAPI_SERVICE", CURLOPT_SOCKS5_GSSAPI_SERVICE),
    /* 153 */ lng("-socks5gssapinec", "CURLOPT_SOCKS5_GSSAPI_NEC", CURLOPT_SOCKS5_GSSAPI_NEC),
    /* 154 */ protocols("-protocols", "CURLOPT_PROTOCOLS", CURLOPT_PROTOCOLS),
    /* 155 */ protocols("-redirprotocols", "CURLOPT_REDIR_PROTOCOLS", CURLOPT_REDIR_PROTOCOLS),
    /* 156 */ word("-ftpsslcc", "CURLOPT_FTP_SSL_CC", CURLOPT_FTP_SSL_CCC, &ftpsslccc),
    /* 157 */ str("-sshknownhosts", "CURLOPT_SSH_KNOWNHOSTS", CURLOPT_SSH_KNOWNHOSTS),
    /* 158 */ special("-sshkeyproc", "CURLOPT_SSH_KEYFUNCTION", CURLOPT_SSH_KEYFUNCTION, curlSetSshKeyProc),
    /* 159 */ str("-mailfrom", "CURLOPT_MAIL_FROM", CURLOPT_MAIL_FROM),
    /* 160 */ list("-mailrcpt", "CURLOPT_MAIL_RCPT", CURLOPT_MAIL_RCPT, &mailRcptRow),
    /* 161 */ lng("-ftpusepret", "CURLOPT_FTP_USE_PRET", CURLOPT_FTP_USE_PRET),
    /* 162 */ lng("-wildcardmatch", "CURLOPT_WILDCARDMATCH", CURLOPT_WILDCARDMATCH),
    /* 163 */ special("-chunkbgnproc", "CURLOPT_CHUNK_BGN_PROC", CURLOPT_CHUNK_BGN_FUNCTION, curlSetChunkBgnProc),
    /* 164 */ special("-chunkbgnvar", "CURLOPT_CHUNK_BGN_VAR", noCurlOption, curlSetChunkBgnVar),
    /* 165 */ special("-chunkendproc", "CURLOPT_CHUNK_END_PROC", CURLOPT_CHUNK_END_FUNCTION, curlSetChunkEndProc),
    /* 166 */ special("-fnmatchproc", "CURLOPT_FNMATCH_PROC", CURLOPT_FNMATCH_FUNCTION, curlSetFnmatchProc),
    /* 167 */ list("-resolve", "CURLOPT_RESOLVE", CURLOPT_RESOLVE, &resolveRow),
    /* 168 */ str("-tlsauthusername", "CURLOPT_TLSAUTH_USERNAME", CURLOPT_TLSAUTH_USERNAME),
    /* 169 */ str("-tlsauthpassword", "CURLOPT_TLSAUTH_PASSWORD", CURLOPT_TLSAUTH_PASSWORD, Secret),
    /* 170 */ word("-gssapidelegation", "CURLOPT_GSSAPI_DELEGATION", CURLOPT_GSSAPI_DELEGATION, &gssapidelegation),
    /* 171 */ str("-noproxy", "CURLOPT_NOPROXY", CURLOPT_NOPROXY),
    /* 172 */ list("-telnetoptions", "CURLOPT_TELNETOPTIONS", CURLOPT_TELNETOPTIONS, &telnetOptionsRow),
    /* 173 */ special("-headerproc", "CURLOPT_HEADERPROC", CURLOPT_HEADERFUNCTION, curlSetHeaderProc, busy),
    {nullptr, nullptr, noCurlOption, Conversion::NoEffect, 0, nullptr, nullptr, nullptr, nullptr},
};
// This checks the number of rows, not their order. A row's position is its tableIndex, so
// inserting one in the middle shifts the index of those behind it. The end row sits at position
// curlOptionCount, and the loops over the table in the dispatch section stop before it.
static_assert(sizeof optionRows / sizeof optionRows[0] == curlOptionCount + 1,
              "one row per option and the end row");

// The package's words come first in both lookup tables; libcurl's own options follow them.
int lookupOption(Tcl_Interp *interp, Tcl_Obj *word, bool curlWord, int *tableIndex) {
    // The index may be curlOptionCount or more, which means one of libcurl's own options. It must
    // be compared with that count before it is used on optionRows, as curlSetOpts and
    // curlOptionWord do.
    return curlLookupOption(interp, word, curlWord, tableIndex);
}

// A fixed mask replaces a secret value, so neither its text nor its length gets into the message.
// Code that builds a message from an option's value should take the text from here.
const char *shownValue(int tableIndex, const char *value) {
    return (optionRows[tableIndex].flags & Secret) ? "********" : value;
}

// Callers hand over the plain value, and masking happens here. The return value is TCL_ERROR in
// all cases, so a setter can end with "return setoptFailed(...)".
int setoptFailed(Tcl_Interp *interp, int tableIndex, Tcl_Obj *value) {
    curlErrorSetOpt(interp, curlOptionWord(tableIndex), shownValue(tableIndex, Tcl_GetString(value)));
    return TCL_ERROR;
}

// ---- Row kinds ----

int setListRow(Tcl_Interp *interp, curlEasyState *rec, Tcl_Obj *value, int tableIndex) {
    // A list option goes through three steps: SetoptsList replaces the list in the record, libcurl
    // is given the new head, and on a refusal both are emptied. The record owns the list
    // throughout; libcurl only points at it.
    const OptionRow &r = optionRows[tableIndex];
    struct curl_slist **field = &(rec->*(r.list->field));
    // A value that is not a Tcl list leaves the old list in place. Otherwise the old list is freed
    // inside this call while libcurl still has its address, so nothing may run on the handle
    // before the setopt below has replaced it.
    if (SetoptsList(interp, field, value)) {
        // This overwrites whatever message SetoptsList left, so the script sees the row's text
        // whatever the reason.
        curlErrorSetOpt(interp, r.word, r.list->notAList);
        return TCL_ERROR;
    }
    // An empty Tcl list leaves the field null, and passing null makes libcurl drop the list:
    // "-quote {}" is how a script takes its commands back.
    if (curl_easy_setopt(rec->easyHandle, r.option, *field) == CURLE_OK) {
        return TCL_OK;
    }
    if (r.list->refused) {
        curlErrorSetOpt(interp, r.word, r.list->refused);
    }
    // The pointer is taken from libcurl before the list is freed. In the other order the handle
    // would be left with the address of freed memory, and the next transfer could walk it.
    curl_easy_setopt(rec->easyHandle, r.option, nullptr);
    curl_slist_free_all(*field);
    *field = nullptr;
    return TCL_ERROR;
}

// Turns a word into its value and passes it on in the way the vocabulary asks for. Abbreviations
// are not accepted, because the lookup is exact, and an unknown word fails with Tcl's message
// listing the allowed ones.
int setWordRow(Tcl_Interp *interp, curlEasyState *rec, Tcl_Obj *value, int tableIndex) {
    const OptionRow &r = optionRows[tableIndex];
    const Vocabulary &vocabulary = *r.vocabulary;
    int position;
    if (Tcl_GetIndexFromObj(interp, value, vocabulary.words, vocabulary.messageWord, TCL_EXACT,
                            &position) != TCL_OK) {
        long number;
        // Plain numbers are taken for LongOrNumber alone, which of these vocabularies only
        // -sslversion uses. In the other cases the lookup's message is still in the interpreter
        // and becomes the error.
        if (vocabulary.handover != Handover::LongOrNumber
            || Tcl_GetLongFromObj(nullptr, value, &number) != TCL_OK) {
            return TCL_ERROR;
        }
        // The failed lookup has left its message in the result. It is cleared before the number is
        // tried, since otherwise an accepted number would return success together with an error
        // text.
        Tcl_ResetResult(interp);
        return SetoptLong(interp, rec->easyHandle, r.option, tableIndex, value);
    }
    // The test is on the option, not the vocabulary: -proxyauth uses the same words but must not
    // touch this flag, which belongs to -httpauth. Any other -httpauth word clears it again.
    if (r.option == CURLOPT_HTTPAUTH) {
        rec->anyAuthFlag = position == httpAuthAny;
    }
    const long setting = vocabulary.values[position];
    CURL *easy = rec->easyHandle;
    switch (vocabulary.handover) {
    case Handover::Long:
    case Handover::LongOrNumber: {
        // SetoptLong reads its value from a Tcl object, so the constant is wrapped in one for the
        // length of the call. A refusal therefore names the number: "-ipresolve v4" would be
        // reported as "setting option -ipresolve: 1".
        curlObjRef number(Tcl_NewLongObj(setting));
        return SetoptLong(interp, easy, r.option, tableIndex, number.get());
    }
    case Handover::DirectWord:
        if (curl_easy_setopt(easy, r.option, setting) != CURLE_OK) {
            curlErrorSetOpt(interp, r.word, vocabulary.words[position]);
            return TCL_ERROR;
        }
        return TCL_OK;
    case Handover::DirectValue:
        if (curl_easy_setopt(easy, r.option, setting) != CURLE_OK) {
            return setoptFailed(interp, tableIndex, value);
        }
        return TCL_OK;
    case Handover::DirectSilent:
        return curl_easy_setopt(easy, r.option, setting) == CURLE_OK ? TCL_OK : TCL_ERROR;
    case Handover::DirectIgnored:
        curl_easy_setopt(easy, r.option, setting);
        return TCL_OK;
    case Handover::EncodingString:
        if (curl_easy_setopt(easy, r.option, acceptEncodings[position]) != CURLE_OK) {
            // The message shows the word from the script, not the string that was passed:
            // "deflated" rather than "deflate".
            curlErrorSetOpt(interp, r.word, vocabulary.words[position]);
            return TCL_ERROR;
        }
        return TCL_OK;
    }
    return TCL_ERROR;
}

// The words are collected into one bit mask before libcurl is called, so an unknown word anywhere
// in the list leaves the earlier setting as it was. For {http https} the mask is 1 | 2 = 3.
int setProtocolsRow(Tcl_Interp *interp, curlEasyState *rec, Tcl_Obj *value, int tableIndex) {
    Tcl_Size count;
    Tcl_Obj **elements;
    if (Tcl_ListObjGetElements(interp, value, &count, &elements) != TCL_OK) {
        return TCL_ERROR;
    }
    // An empty list is accepted here and passes a mask of 0 on to libcurl, which decides what
    // becomes of it.
    long mask = 0;
    for (int i = 0; i < count; i++) {
        int position;
        if (Tcl_GetIndexFromObj(interp, elements[i], protocolNames, "protocol", TCL_EXACT, &position)
            != TCL_OK) {
            return TCL_ERROR;
        }
        mask |= protocolValues[position];
    }
    // As in setWordRow, the object exists because SetoptLong takes one, and a refusal shows the
    // mask as a number rather than the words.
    curlObjRef number(Tcl_NewLongObj(mask));
    return SetoptLong(interp, rec->easyHandle, optionRows[tableIndex].option, tableIndex,
                      number.get());
}

// ---- Options with handle state ----

bool isEmptyOr(const char *value, const char *word) {
    return value[0] == '\0' || strcmp(value, word) == 0;
}

// Takes the address of the pointer so that it can be nulled: a second call, or one for a stream
// that was never opened, does nothing, and no closed FILE stays in the record.
void closeStream(FILE **stream) {
    if (*stream) {
        fclose(*stream);
        *stream = nullptr;
    }
}

// -file and -infile: the file that the next transfers open, or the standard stream for an empty
// value or its standard name.
void setDataFile(curlEasyState *rec, Tcl_Obj *value, char **name, FILE **stream, int *flag,
                 const char *standardName, FILE *standardStream, CURLoption dataOption) {
    // The new name goes into the record first and is then judged from there. Only the name and the
    // flag are kept for a file: it is not opened here, and libcurl is not told of it yet.
    curlReplaceString(name, Tcl_GetString(value));
    // A set flag means that the last value named a file, so a stream still in the record was
    // opened for it and is closed. With the flag clear, libcurl has the process's own stdout or
    // stdin, which must not be closed.
    if (*flag) {
        closeStream(stream);
    }
    if (isEmptyOr(*name, standardName)) {
        *flag = 0;
        // libcurl gets the standard stream at once, replacing any earlier stream in its data
        // pointer. Afterwards the name is dropped, so the record holds a file name only while the
        // flag is set.
        curl_easy_setopt(rec->easyHandle, dataOption, standardStream);
        curlReplaceString(name, nullptr);
    } else {
        *flag = 1;
    }
}

// Both take back the callback that -bodyvar, -writeproc or -readproc installed.
int setFile(Tcl_Interp *, curlEasyState *rec, Tcl_Obj *value, int) {
    setDataFile(rec, value, &rec->outFileName, &rec->outFile, &rec->outFlag, "stdout", stdout,
                CURLOPT_WRITEDATA);
    // With a null function libcurl goes back to its built-in writer, which treats the data pointer
    // as a FILE. An old callback left in place would be given that FILE as its own data. The
    // record's copy is cleared as well, so both agree on which callback is in force.
    curl_easy_setopt(rec->easyHandle, CURLOPT_WRITEFUNCTION, nullptr);
    rec->writeFunction = nullptr;
    return TCL_OK;
}

int setInFile(Tcl_Interp *, curlEasyState *rec, Tcl_Obj *value, int) {
    setDataFile(rec, value, &rec->inFileName, &rec->inFile, &rec->inFlag, "stdin", stdin,
                CURLOPT_READDATA);
    // The counterpart for reading: a null function brings back libcurl's own reader, which calls
    // fread on the stream in CURLOPT_READDATA.
    curl_easy_setopt(rec->easyHandle, CURLOPT_READFUNCTION, nullptr);
    rec->readFunction = nullptr;
    return TCL_OK;
}

int setWriteHeader(Tcl_Interp *, curlEasyState *rec, Tcl_Obj *value, int) {
    CURL *easy = rec->easyHandle;
    curlReplaceString(&rec->headerFileName, Tcl_GetString(value));
    // A named header file from an earlier setting is closed, and libcurl's data pointer is cleared
    // with it, so that the handle does not keep the address of a closed FILE until the next one is
    // set.
    if (rec->headerFlag) {
        closeStream(&rec->headerFile);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
    }
    // An alias of the string in the record, not a copy. The comparisons that choose between stdout
    // and stderr must all come before curlReplaceString below gives that string up.
    const char *name = rec->headerFileName;
    if (name[0] == '\0' || strcmp(name, "stdout") == 0 || strcmp(name, "stderr") == 0) {
        // An empty value sends the headers to standard error, not to standard output.
        rec->headerStdStream = strcmp(name, "stdout") == 0 ? stdout : stderr;
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, rec->headerStdStream);
        rec->headerFlag = 0;
        curlReplaceString(&rec->headerFileName, nullptr);
    } else {
        rec->headerFlag = 1;
    }
    // Done for files and standard streams alike: header lines now go to curlHeaderFileWriter,
    // which takes the place of a callback set by -headervar or -headerproc. The record's
    // headerFunction is updated before curlInstallHeaderFunction, which is given nothing but the
    // record.
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, curlHeaderFileWriter);
    rec->headerFunction = curlHeaderFileWriter;
    curlInstallHeaderFunction(rec);
    return TCL_OK;
}

int setStderr(Tcl_Interp *, curlEasyState *rec, Tcl_Obj *value, int) {
    curlReplaceString(&rec->stderrFileName, Tcl_GetString(value));
    const char *name = rec->stderrFileName;
    // The same words as for -writeheader: empty and "stderr" mean standard error, "stdout" means
    // standard output, and anything else is a file name that is only noted here. The choice of
    // stream reads the name, so it comes before the name is dropped.
    if (name[0] == '\0' || strcmp(name, "stdout") == 0 || strcmp(name, "stderr") == 0) {
        rec->stderrFlag = 0;
        curl_easy_setopt(rec->easyHandle, CURLOPT_STDERR,
                         strcmp(name, "stdout") == 0 ? stdout : stderr);
        curlReplaceString(&rec->stderrFileName, nullptr);
    } else {
        rec->stderrFlag = 1;
    }
    return TCL_OK;
}

int setTransferText(Tcl_Interp *interp, curlEasyState *rec, Tcl_Obj *value, int tableIndex) {
    if (SetoptInt(interp, rec->easyHandle, CURLOPT_TRANSFERTEXT, tableIndex, value) != TCL_OK) {
        return TCL_ERROR;
    }
    // The value is read a second time, now for the record. This cannot fail, because SetoptInt has
    // just read the same object as an int, and it comes second so that the record holds only a
    // number that libcurl accepted.
    Tcl_GetIntFromObj(nullptr, value, &rec->transferText);
    return TCL_OK;
}

// -errorbuffer name or name(index): the variable that receives libcurl's message of a failed perform.
int setErrorBuffer(Tcl_Interp *interp, curlEasyState *rec, Tcl_Obj *value, int) {
    // Two groups, the name before the bracket and the index inside it: "err(msg)" gives "err" and
    // "msg", while "err" does not match and is taken whole as a plain variable. The compiled
    // pattern belongs to Tcl's cache and is not freed here.
    Tcl_RegExp pattern = Tcl_RegExpCompile(interp, "(.*)(?:\\()(.*)(?:\\))");
    if (pattern == nullptr) {
        return TCL_ERROR;
    }
    // The ranges that Tcl_RegExpRange returns point into this string, so it has to stay alive and
    // unchanged until both parts are copied.
    std::string text = Tcl_GetString(value);
    int matched = Tcl_RegExpExec(interp, pattern, text.c_str(), text.c_str());
    if (matched < 0) {
        return TCL_ERROR;
    }
    // Nothing in the record is changed before this point, so a failed compile or match keeps the
    // earlier variable and buffer. Both parts are then dropped together, so that an old index
    // cannot end up with a new plain name.
    Tcl_Free(rec->errorVarName);
    Tcl_Free(rec->errorVarIndex);
    rec->errorVarName = rec->errorVarIndex = nullptr;
    if (matched) {
        const char *start;
        const char *end;
        Tcl_RegExpRange(pattern, 1, &start, &end);
        rec->errorVarName = curlstrdup(std::string(start, end).c_str());
        Tcl_RegExpRange(pattern, 2, &start, &end);
        rec->errorVarIndex = curlstrdup(std::string(start, end).c_str());
    } else if (!text.empty()) {
        rec->errorVarName = curlstrdup(text.c_str());
    }
    // Reached with no name when the value is empty, which turns the option off. libcurl is told
    // first and the buffer is freed afterwards, since libcurl writes into it whenever a transfer
    // fails.
    if (rec->errorVarName == nullptr) {
        curl_easy_setopt(rec->easyHandle, CURLOPT_ERRORBUFFER, nullptr);
        Tcl_Free(rec->errorBuffer);
        rec->errorBuffer = nullptr;
        return TCL_OK;
    }
    // CURL_ERROR_SIZE is the room libcurl expects, as it is never told the size. The buffer is
    // zeroed so that it reads as an empty message until libcurl writes one.
    char *buffer = static_cast<char *>(Tcl_Alloc(CURL_ERROR_SIZE));
    memset(buffer, 0, CURL_ERROR_SIZE);
    if (curl_easy_setopt(rec->easyHandle, CURLOPT_ERRORBUFFER, buffer) != CURLE_OK) {
        Tcl_Free(buffer);
        // On a refusal the new buffer goes, and libcurl is made to forget any buffer before the
        // old one is freed, which leaves the handle with none.
        curl_easy_setopt(rec->easyHandle, CURLOPT_ERRORBUFFER, nullptr);
        Tcl_Free(rec->errorBuffer);
        rec->errorBuffer = nullptr;
        return TCL_ERROR;
    }
    // The old buffer is freed only now, when libcurl already points at the new one. The record
    // owns the buffer, as libcurl keeps just the address.
    Tcl_Free(rec->errorBuffer);
    rec->errorBuffer = buffer;
    return TCL_OK;
}

// The data's length goes to libcurl first: without it libcurl 7.88 cannot duplicate the handle
// (curl_easy_duphandle then asks for SIZE_MAX bytes, fails, and frees lists the source still uses).
int setPostFields(Tcl_Interp *interp, curlEasyState *rec, Tcl_Obj *value, int tableIndex) {
    // The length counts bytes of Tcl's UTF-8 text, not characters: "a=é" is 4. It fits the copy
    // that SetoptChar makes, because Tcl writes a zero character as two non-zero bytes, so the
    // copy is not cut short. CURLOPT_COPYPOSTFIELDS takes its own copy using the size in force at
    // that moment, which is why the size is set first and the temporary string may be freed
    // afterwards.
    Tcl_Size length;
    Tcl_GetStringFromObj(value, &length);
    curl_easy_setopt(rec->easyHandle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
    return SetoptChar(interp, rec->easyHandle, CURLOPT_COPYPOSTFIELDS, tableIndex, value);
}

// reset must know whether libcurl holds a list of cookie files: curl_easy_reset forgets that list
// without freeing it.
int setCookieFile(Tcl_Interp *interp, curlEasyState *rec, Tcl_Obj *value, int tableIndex) {
    if (SetoptChar(interp, rec->easyHandle, CURLOPT_COOKIEFILE, tableIndex, value) != TCL_OK) {
        return TCL_ERROR;
    }
    // Set only after libcurl has taken the value, and not cleared by any later value given here.
    rec->cookieFilesSet = 1;
    return TCL_OK;
}

int setCommand(Tcl_Interp *, curlEasyState *rec, Tcl_Obj *value, int) {
    // Nothing goes to libcurl: the script is kept in the record, and the row has no libcurl
    // option.
    curlReplaceScript(&rec->command, value);
    return TCL_OK;
}

// ---- Multipart forms ----

const char *const curlFormTable[] = {"name", "contents", "file", "contenttype", "contentheader",
                                     "filename", "bufferName", "buffer", "filecontent", nullptr};
// Positions in curlFormTable: the index that Tcl finds is compared directly with these names, so
// the two orders must match. The lookup is exact and respects case, so "bufferName" is accepted
// and "buffername" is not.
enum FormKeyword {
    FormName, FormContents, FormFile, FormContentType, FormContentHeader, FormFileName,
    FormBufferName, FormBuffer, FormFileContent
};

// At least one byte is allocated, so even empty data has a block that curlResetFormArray can free.
// Non-empty copies get no terminating zero, so the callers add a separate length entry next to the
// pointer.
char *copyBytes(const void *bytes, size_t length) {
    char *copy = static_cast<char *>(Tcl_Alloc(length ? length : 1));
    if (length) {
        memcpy(copy, bytes, length);
    } else {
        copy[0] = '\0';
    }
    return copy;
}

// Frees one form part with everything it owns. The header list is freed through formHeaderList,
// while curlResetFormArray passes over the array entry that points at the same list, so it is
// freed once. The entry is not unlinked here: the caller must have taken it out of rec->formChain
// or never have put it in.
void freeChainEntry(curlFormChainEntry *entry) {
    curl_slist_free_all(entry->formHeaderList);
    curlResetFormArray(entry->formArray);
    Tcl_Free(reinterpret_cast<char *>(entry));
}

// -httppost: one part of the form, a list of keyword and value pairs.
int setHttpPost(Tcl_Interp *interp, curlEasyState *rec, Tcl_Obj *value, int tableIndex) {
    // The pairs are turned into an array for curl_formadd, and the array is kept in a chain entry,
    // since libcurl goes on using some of the memory, such as buffers and header lists, until the
    // form is freed. Each use of the option adds one part to the form; curlTeardownForm releases
    // them all.
    Tcl_Size count;
    Tcl_Obj **elements;
    if (Tcl_ListObjGetElements(interp, value, &count, &elements) != TCL_OK) {
        return TCL_ERROR;
    }
    if (count % 2) {
        // The last keyword has no value: refused like an unknown keyword.
        Tcl_SetObjResult(interp, Tcl_NewIntObj(1));
        return TCL_ERROR;
    }
    auto *entry = reinterpret_cast<curlFormChainEntry *>(Tcl_Alloc(sizeof(curlFormChainEntry)));
    entry->formHeaderList = nullptr;
    // The entry knows its successor but is not yet the head of the chain, so a failure while the
    // words are read can free it without touching the record.
    entry->next = rec->formChain;
    // A pair of words makes at most two array entries (contents and buffer each add a length), so
    // count entries are enough, plus one for the end mark. {name a contents hello} has 4 words and
    // room for 5; it uses 3 entries and the end mark.
    entry->formArray = reinterpret_cast<struct curl_forms *>(
        Tcl_Alloc(sizeof(struct curl_forms) * (count + 1)));
    struct curl_forms *forms = entry->formArray;
    int used = 0;
    // Writes the end mark again after each entry. The array is therefore complete at any moment,
    // and freeChainEntry can walk it when a later keyword fails.
    auto add = [&](CURLformoption option, const char *v) {
        forms[used].option = option;
        forms[used].value = v;
        used++;
        forms[used].option = CURLFORM_END;
    };
    // Needed before the first add: with an empty list, or a first keyword that is unknown, the
    // array is walked without any entry having been written.
    forms[0].option = CURLFORM_END;
    int headerSlot = -1;
    int formCode = CURL_FORMADD_OK;
    for (int i = 0; i < count; i += 2) {
        int keyword;
        if (Tcl_GetIndexFromObj(nullptr, elements[i], curlFormTable, "CURLFORM option", TCL_EXACT,
                                &keyword) != TCL_OK) {
            // No message is asked of Tcl here; the result is the bare number 1, the same answer as
            // for an odd number of words. The break leaves the loop, and the entry is freed at the
            // end of the function.
            formCode = 1;
            break;
        }
        Tcl_Obj *part = elements[i + 1];
        switch (keyword) {
        case FormName:
            // Each string is copied, as the script's object may change or vanish while the array
            // is kept. curlResetFormArray frees the copies by option, so an owned value under a
            // new option needs a case there too.
            add(CURLFORM_COPYNAME, curlstrdup(Tcl_GetString(part)));
            break;
        case FormContents: {
            Tcl_Size length;
            const char *bytes = Tcl_GetStringFromObj(part, &length);
            add(CURLFORM_COPYCONTENTS, copyBytes(bytes, length));
            // The array can only carry pointers, so the length travels as a number cast to one;
            // libcurl turns it back. It points at nothing and must never be freed or read as a
            // string.
            add(CURLFORM_CONTENTSLENGTH, reinterpret_cast<const char *>(static_cast<intptr_t>(length)));
            break;
        }
        case FormFile:
            add(CURLFORM_FILE, curlstrdup(Tcl_GetString(part)));
            break;
        case FormContentType:
            add(CURLFORM_CONTENTTYPE, curlstrdup(Tcl_GetString(part)));
            break;
        case FormContentHeader: {
            struct curl_slist *lines = nullptr;
            // The list starts out null, so SetoptsList has nothing to free and builds a separate
            // list, which is joined to the part's list only once it is complete.
            if (SetoptsList(interp, &lines, part)) {
                freeChainEntry(entry);
                curlErrorSetOpt(interp, curlOptionWord(tableIndex), "Header list invalid");
                return TCL_ERROR;
            }
            // libcurl takes CURLFORM_CONTENTHEADER once per part: a later contentheader is
            // appended to the one list, and the array's single entry points at its head.
            if (entry->formHeaderList == nullptr) {
                entry->formHeaderList = lines;
            } else {
                struct curl_slist *tail = entry->formHeaderList;
                // The new lines go behind the last one, so headers keep the order in which the
                // script gave them.
                while (tail->next) {
                    tail = tail->next;
                }
                tail->next = lines;
            }
            // The slot is reserved at the first contentheader and its value is filled in below on
            // each one. Writing it again matters when the first list was empty: the head was null
            // then, and a later contentheader supplies the first real line.
            if (headerSlot < 0) {
                headerSlot = used;
                add(CURLFORM_CONTENTHEADER, nullptr);
            }
            forms[headerSlot].value = reinterpret_cast<const char *>(entry->formHeaderList);
            break;
        }
        case FormFileName:
            add(CURLFORM_FILENAME, curlstrdup(Tcl_GetString(part)));
            break;
        case FormBufferName:
            add(CURLFORM_BUFFER, curlstrdup(Tcl_GetString(part)));
            break;
        case FormBuffer: {
            Tcl_Size length;
            std::string scratch;
            // Unlike contents, which sends the value's UTF-8 text, the data here comes from
            // curlBytesOf. The bytes are copied while scratch, which was handed to that call, is
            // still alive.
            const unsigned char *bytes = curlBytesOf(part, &length, scratch);
            add(CURLFORM_BUFFERPTR, copyBytes(bytes, length));
            add(CURLFORM_BUFFERLENGTH, reinterpret_cast<const char *>(static_cast<intptr_t>(length)));
            break;
        }
        case FormFileContent:
            add(CURLFORM_FILECONTENT, curlstrdup(Tcl_GetString(part)));
            break;
        }
    }
    if (formCode == CURL_FORMADD_OK) {
        // The form is complete, so the entry joins the chain. After a success it has to stay there
        // for as long as formPost exists.
        rec->formChain = entry;
        // libcurl appends the part behind formLast and updates both pointers, so parts keep the
        // order of the calls. The end mark inside the array closes the array, and the one in the
        // argument list closes the call.
        formCode = curl_formadd(&rec->formPost, &rec->formLast, CURLFORM_ARRAY, forms, CURLFORM_END);
        if (formCode == CURL_FORMADD_OK) {
            return TCL_OK;
        }
        // Puts back the former head, which entry->next still holds, so that the entry freed below
        // is not left in the chain.
        rec->formChain = entry->next;
    }
    freeChainEntry(entry);
    // The result is libcurl's form code as a number. Because it is not empty, curlSetOpts leaves
    // it alone instead of replacing it with its usual message.
    Tcl_SetObjResult(interp, Tcl_NewIntObj(formCode));
    return TCL_ERROR;
}

}  // namespace

// ---- Dispatch ----

const char *curlOptionWord(int tableIndex) {
    // Covers both ranges: positions below curlOptionCount are rows of the table, higher ones
    // belong to libcurl's own options. Message code can therefore pass on an index from the lookup
    // without checking it.
    return tableIndex < curlOptionCount ? optionRows[tableIndex].word : curlLibOptionWord(tableIndex);
}

// For rows of the package's table only: unlike curlOptionWord it has no branch for libcurl's own
// options, so the index must be below curlOptionCount.
const char *curlOptionCurlWord(int tableIndex) {
    return optionRows[tableIndex].curlWord;
}

// Int and Long are one kind to a script, although their setters read the number in different C
// types.
const char *curlOptionKind(int tableIndex) {
    switch (optionRows[tableIndex].conversion) {
    case Conversion::String: return "string";
    case Conversion::Int: case Conversion::Long: return "integer";
    case Conversion::OffT: return "wideinteger";
    case Conversion::Share: return "share";
    case Conversion::List: return "list";
    case Conversion::Word: return "word";
    case Conversion::ProtocolList: return "words";
    case Conversion::Obsolete: return "obsolete";
    case Conversion::NoEffect: return "ignored";
    case Conversion::Special: return "special";
    }
    return "";
}

// Null means that the option has no fixed words. Protocol rows are answered separately because
// their row has no vocabulary: their words are the shared protocolNames. The array returned is
// static and ends in a null pointer.
const char *const *curlOptionVocabulary(int tableIndex) {
    const OptionRow &r = optionRows[tableIndex];
    if (r.conversion == Conversion::ProtocolList) {
        return protocolNames;
    }
    return r.conversion == Conversion::Word ? r.vocabulary->words : nullptr;
}

// Searches by libcurl option, since several rows may set the same one. CURLOPT_WRITEFUNCTION is
// found through -bodyvar, a special row, and gives true; CURLOPT_URL is met only in a string row
// and gives false.
bool curlOptionHasOwnSteps(CURLoption option) {
    for (int i = 0; i < curlOptionCount; i++) {
        const OptionRow &r = optionRows[i];
        if (r.option == option && (r.conversion == Conversion::Special || r.conversion == Conversion::Share)) {
            return true;
        }
    }
    return false;
}

// Returns the address of the field inside the record, not the list, so the caller can also replace
// what is there. It is valid as long as the record is, and null means that no list row sets this
// option.
struct curl_slist **curlOptionListField(curlEasyState *rec, CURLoption option) {
    for (int i = 0; i < curlOptionCount; i++) {
        if (optionRows[i].conversion == Conversion::List && optionRows[i].option == option) {
            return &(rec->*(optionRows[i].list->field));
        }
    }
    return nullptr;
}

int curlSetOptsTransfer(Tcl_Interp *interp, curlEasyState *rec, int objc, Tcl_Obj *const objv[]) {
    // Only a missing value is refused; words after the fourth are not looked at. The lookup below
    // uses the CURLOPT_ names, whereas configure uses the words with a dash.
    if (objc < 4) {
        Tcl_WrongNumArgs(interp, 2, objv, "option value");
        return TCL_ERROR;
    }
    int tableIndex;
    if (lookupOption(interp, objv[2], true, &tableIndex) != TCL_OK) {
        return TCL_ERROR;
    }
    return curlSetOpts(interp, rec, objv[3], tableIndex);
}

// The pairs are applied one by one and nothing is undone: with "-url x -timeout" the URL is
// already set when the missing value of -timeout is reported. The option is looked up before its
// value is missed, so an unknown last word is reported as unknown.
int curlConfigTransfer(Tcl_Interp *interp, curlEasyState *rec, int objc, Tcl_Obj *const objv[]) {
    for (int i = 2; i < objc; i += 2) {
        int tableIndex;
        if (lookupOption(interp, objv[i], false, &tableIndex) != TCL_OK) {
            return TCL_ERROR;
        }
        if (i == objc - 1) {
            char message[500];
            snprintf(message, sizeof message, "Empty value for %s", curlOptionWord(tableIndex));
            Tcl_SetObjResult(interp, Tcl_NewStringObj(message, -1));
            return TCL_ERROR;
        }
        if (curlSetOpts(interp, rec, objv[i + 1], tableIndex) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    // Clears what a setter may have left in the result, so a successful configure returns an empty
    // string.
    Tcl_ResetResult(interp);
    return TCL_OK;
}

int curlSetOpts(Tcl_Interp *interp, curlEasyState *rec, Tcl_Obj *const objv, int tableIndex) {
    // This test has to come first, because the row below is taken with the same index and the
    // table ends at curlOptionCount.
    if (tableIndex >= curlOptionCount) {
        return curlSetLibOption(interp, rec, objv, tableIndex);
    }
    const OptionRow &r = optionRows[tableIndex];
    // Checked once here for all rows of the table, before any setter has changed the record, so
    // the setters themselves need not ask whether a transfer is running.
    if ((r.flags & RefusedWhileRunning) && curlRefuseWhileRunning(interp, rec, r.word) != TCL_OK) {
        return TCL_ERROR;
    }
    CURL *easy = rec->easyHandle;
    switch (r.conversion) {
    case Conversion::String:
        if (r.flags & CallsBack) {
            // The scope object lives until the setter has returned, so it brackets the whole
            // libcurl call during which the debug procedure may run. Rows without the flag go
            // straight to the setter.
            curlEasyCall call(rec);
            return SetoptChar(interp, easy, r.option, tableIndex, objv);
        }
        return SetoptChar(interp, easy, r.option, tableIndex, objv);
    case Conversion::Int:
        return SetoptInt(interp, easy, r.option, tableIndex, objv);
    case Conversion::Long:
        return SetoptLong(interp, easy, r.option, tableIndex, objv);
    case Conversion::OffT:
        return SetoptCurlOffT(interp, easy, r.option, tableIndex, objv);
    case Conversion::Share:
        // This setter gets the record instead of the easy handle, because it also has to change
        // which share the record holds.
        return SetoptSHandle(interp, rec, r.option, tableIndex, objv);
    case Conversion::List:
        return setListRow(interp, rec, objv, tableIndex);
    case Conversion::Word:
        return setWordRow(interp, rec, objv, tableIndex);
    case Conversion::ProtocolList:
        return setProtocolsRow(interp, rec, objv, tableIndex);
    case Conversion::Obsolete:
        curlErrorSetOpt(interp, r.word, r.text);
        return TCL_ERROR;
    case Conversion::NoEffect:
        return TCL_OK;
    case Conversion::Special:
        if (r.setter(interp, rec, objv, tableIndex) == TCL_OK) {
            return TCL_OK;
        }
        // A setter that libcurl refused (a callback of a feature this build lacks) says nothing.
        if (*Tcl_GetStringResult(interp) == '\0') {
            // The return value is not needed, as the error is returned below in either case. A
            // text that the setter left itself, such as a form code, is kept because it says more.
            setoptFailed(interp, tableIndex, objv);
        }
        return TCL_ERROR;
    }
    return TCL_ERROR;
}

// ---- Typed setters ----

namespace {

// Options that libcurl dropped: from the release given on it refuses them as not built in, and
// the message says so instead of showing the value.
struct RemovedOption {
    CURLoption option;
    unsigned int since;  // libcurl's version number, 0xXXYYZZ
    const char *text;
};
// The version is compared as one number with a byte for each part: 8.17.0 is 0x08, 0x11, 0x00,
// since 17 is 0x11 in hexadecimal. In the same way 8.22.0 becomes 0x081600.
constexpr RemovedOption removedOptions[] = {
    {CURLOPT_KRBLEVEL, 0x081100, "option removed in libcurl 8.17.0"},
    {CURLOPT_TLSAUTH_USERNAME, 0x081600, "option removed in libcurl 8.22.0"},
    {CURLOPT_TLSAUTH_PASSWORD, 0x081600, "option removed in libcurl 8.22.0"},
};

// Returns null when the usual message should be used. "Not built in" alone is not enough, since an
// older libcurl may also lack the feature: 8.16.0 is 0x081000, below 0x081100, so a refused
// CURLOPT_KRBLEVEL there is reported with the value.
const char *removedText(CURLoption option, CURLcode code) {
    if (code != CURLE_NOT_BUILT_IN) {
        return nullptr;
    }
    // Asks the library in use at run time; the headers this was built with may be of another
    // release.
    unsigned int running = curl_version_info(CURLVERSION_NOW)->version_num;
    for (const RemovedOption &removed : removedOptions) {
        if (removed.option == option && running >= removed.since) {
            return removed.text;
        }
    }
    return nullptr;
}

}  // namespace

int SetoptChar(Tcl_Interp *interp, CURL *curlHandle, CURLoption opt, int tableIndex, Tcl_Obj *tclObj) {
    // The string is copied for the length of the call, so a debug procedure that runs meanwhile
    // and changes the script's value cannot move the text away from libcurl. libcurl makes its own
    // copy of string options, which is why this one can be freed before returning.
    char *copy = curlstrdup(Tcl_GetString(tclObj));
    CURLcode code = curl_easy_setopt(curlHandle, opt, copy);
    if (code != CURLE_OK) {
        const char *removed = removedText(opt, code);
        // The message is built while the copy still exists, and the value goes through shownValue
        // so that passwords are masked.
        curlErrorSetOpt(interp, curlOptionWord(tableIndex), removed ? removed : shownValue(tableIndex, copy));
    }
    Tcl_Free(copy);
    return code == CURLE_OK ? TCL_OK : TCL_ERROR;
}

namespace {

// The overloads let setoptNumber choose the Tcl reader by the type of its variable. Each passes no
// interpreter, because setoptFailed writes the message, with secret values masked.
int readNumber(Tcl_Obj *value, int *number) {
    return Tcl_GetIntFromObj(nullptr, value, number);
}

int readNumber(Tcl_Obj *value, long *number) {
    return Tcl_GetLongFromObj(nullptr, value, number);
}

// Sizes and offsets: long is 32 bits on 64-bit Windows, so these are read as wide integers.
int readNumber(Tcl_Obj *value, Tcl_WideInt *number) {
    return Tcl_GetWideIntFromObj(nullptr, value, number);
}

// The number setters differ only in how the value is read and in the type libcurl is given.
template <typename Read, typename Passed>
int setoptNumber(Tcl_Interp *interp, CURL *curlHandle, CURLoption opt, int tableIndex, Tcl_Obj *tclObj) {
    // The value is handed over only if it could be read, because the test stops at the first
    // failure. The cast is needed: curl_easy_setopt takes variable arguments, so the number must
    // have exactly the type libcurl will read, long or curl_off_t.
    Read number;
    if (readNumber(tclObj, &number) != TCL_OK
        || curl_easy_setopt(curlHandle, opt, static_cast<Passed>(number)) != CURLE_OK) {
        return setoptFailed(interp, tableIndex, tclObj);
    }
    return TCL_OK;
}

}  // namespace

// Read as an int but passed as a long, which is the type libcurl expects for such options. A value
// beyond the int range, such as 5000000000, is refused here even where long has 64 bits.
int SetoptInt(Tcl_Interp *interp, CURL *curlHandle, CURLoption opt, int tableIndex, Tcl_Obj *tclObj) {
    return setoptNumber<int, long>(interp, curlHandle, opt, tableIndex, tclObj);
}

int SetoptLong(Tcl_Interp *interp, CURL *curlHandle, CURLoption opt, int tableIndex, Tcl_Obj *tclObj) {
    return setoptNumber<long, long>(interp, curlHandle, opt, tableIndex, tclObj);
}

// For sizes and offsets: 5000000000 gets through here on any platform.
int SetoptCurlOffT(Tcl_Interp *interp, CURL *curlHandle, CURLoption opt, int tableIndex,
                   Tcl_Obj *tclObj) {
    return setoptNumber<Tcl_WideInt, curl_off_t>(interp, curlHandle, opt, tableIndex, tclObj);
}

int SetoptSHandle(Tcl_Interp *interp, curlEasyState *rec, CURLoption opt, int tableIndex,
                  Tcl_Obj *tclObj) {
    const char *name = Tcl_GetString(tclObj);
    Tcl_CmdInfo info;
    // A name counts as a share only if its command runs curlShareObjCmd. The cast of the client
    // data below depends on this test, since another command's data would be of some other type.
    if (!Tcl_GetCommandInfo(interp, name, &info) || info.objProc != curlShareObjCmd) {
        return TCL_ERROR;
    }
    auto *share = static_cast<curlShareState *>(info.objClientData);
    if (curl_easy_setopt(rec->easyHandle, opt, share->shareHandle) != CURLE_OK) {
        curlErrorSetOpt(interp, curlOptionWord(tableIndex), name);
        return TCL_ERROR;
    }
    // The record keeps the share handle alive for as long as libcurl may use it.
    curlRetain(share);
    // The old share is released after libcurl has switched to the new one and after the new one is
    // held. With the other order, setting the same share twice could drop its last reference
    // before it is taken again.
    if (rec->share) {
        curlRelease(rec->share);
    }
    rec->share = share;
    return TCL_OK;
}

// Returns 0 or 1, not a Tcl code. If the value is not a Tcl list, *slistPtr stays untouched; after
// any other failure it is null, so a caller never finds a half-built list.
int SetoptsList(Tcl_Interp *interp, struct curl_slist **slistPtr, Tcl_Obj *const objv) {
    Tcl_Size count;
    Tcl_Obj **elements;
    if (Tcl_ListObjGetElements(interp, objv, &count, &elements) != TCL_OK) {
        return 1;
    }
    curl_slist_free_all(*slistPtr);
    *slistPtr = nullptr;
    for (int i = 0; i < count; i++) {
        // curl_slist_append copies the string and returns the head of the list, or null when it
        // fails. The old head is kept until the answer is known: after a failure the elements
        // added so far still exist and have to be freed.
        struct curl_slist *head = curl_slist_append(*slistPtr, Tcl_GetString(elements[i]));
        if (head == nullptr) {
            curl_slist_free_all(*slistPtr);
            *slistPtr = nullptr;
            Tcl_SetObjResult(interp, Tcl_NewStringObj("out of memory building a string list", -1));
            return 1;
        }
        *slistPtr = head;
    }
    return 0;
}

// The strings are copied too, so the result shares nothing with the source and has to be freed by
// the caller with curl_slist_free_all. Null, the empty list, gives null.
struct curl_slist *curlCopySlist(const struct curl_slist *list) {
    struct curl_slist *copy = nullptr;
    for (; list; list = list->next) {
        copy = curl_slist_append(copy, list->data);
    }
    return copy;
}

// The message is cut at 499 characters, so a long value cannot overrun the buffer. The text is
// shown as it comes: masking a secret value is up to the caller, through shownValue.
void curlErrorSetOpt(Tcl_Interp *interp, const char *optionWord, const char *text) {
    char message[500];
    snprintf(message, sizeof message, "setting option %s: %s", optionWord, text);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(message, -1));
}

// Frees the array and the copies it owns, walking up to the end mark, which must therefore be
// present. The options listed are those whose value setHttpPost allocated. Lengths are numbers in
// a pointer's place, and the header list belongs to the chain entry, so both fall under default
// and are left alone.
void curlResetFormArray(struct curl_forms *formArray) {
    for (struct curl_forms *entry = formArray; entry->option != CURLFORM_END; entry++) {
        switch (entry->option) {
        case CURLFORM_COPYNAME:
        case CURLFORM_COPYCONTENTS:
        case CURLFORM_FILECONTENT:
        case CURLFORM_FILE:
        case CURLFORM_BUFFER:
        case CURLFORM_BUFFERPTR:
        case CURLFORM_CONTENTTYPE:
        case CURLFORM_FILENAME:
            Tcl_Free(const_cast<char *>(entry->value));
            break;
        default:
            break;
        }
    }
    Tcl_Free(reinterpret_cast<char *>(formArray));
}

// Frees libcurl's form (if any) and then the copies it referred to.
void curlTeardownForm(curlEasyState *rec) {
    // The form goes first, because its parts still point at memory in the chain entries. formLast
    // is cleared along with formPost, so the next curl_formadd starts a new form instead of
    // appending to a freed part.
    if (rec->formPost) {
        curl_formfree(rec->formPost);
        rec->formPost = rec->formLast = nullptr;
    }
    while (rec->formChain) {
        // The head is moved on before the entry is freed, as the link to the next one is stored in
        // the entry itself.
        curlFormChainEntry *entry = rec->formChain;
        rec->formChain = entry->next;
        freeChainEntry(entry);
    }
}
