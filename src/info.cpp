// Transfer information: getinfo.

#include "fetchwire.h"

namespace {

enum class InfoKind { String, Integer, Double, AuthMethods, StringList, CertInfo };

struct InfoRow {
    const char *word;
    CURLINFO info;
    InfoKind kind;
};

constexpr InfoRow infoRows[] = {
    /*  0 */ {"effectiveurl", CURLINFO_EFFECTIVE_URL, InfoKind::String},
    /*  1 */ {"httpcode", CURLINFO_RESPONSE_CODE, InfoKind::Integer},
    /*  2 */ {"responsecode", CURLINFO_RESPONSE_CODE, InfoKind::Integer},
    /*  3 */ {"filetime", CURLINFO_FILETIME, InfoKind::Integer},
    /*  4 */ {"totaltime", CURLINFO_TOTAL_TIME, InfoKind::Double},
    /*  5 */ {"namelookuptime", CURLINFO_NAMELOOKUP_TIME, InfoKind::Double},
    /*  6 */ {"connecttime", CURLINFO_CONNECT_TIME, InfoKind::Double},
    /*  7 */ {"pretransfertime", CURLINFO_PRETRANSFER_TIME, InfoKind::Double},
    /*  8 */ {"sizeupload", CURLINFO_SIZE_UPLOAD, InfoKind::Double},
    /*  9 */ {"sizedownload", CURLINFO_SIZE_DOWNLOAD, InfoKind::Double},
    /* 10 */ {"speeddownload", CURLINFO_SPEED_DOWNLOAD, InfoKind::Double},
    /* 11 */ {"speedupload", CURLINFO_SPEED_UPLOAD, InfoKind::Double},
    /* 12 */ {"headersize", CURLINFO_HEADER_SIZE, InfoKind::Integer},
    /* 13 */ {"requestsize", CURLINFO_REQUEST_SIZE, InfoKind::Integer},
    /* 14 */ {"sslverifyresult", CURLINFO_SSL_VERIFYRESULT, InfoKind::Integer},
    /* 15 */ {"contentlengthdownload", CURLINFO_CONTENT_LENGTH_DOWNLOAD, InfoKind::Double},
    /* 16 */ {"contentlengthupload", CURLINFO_CONTENT_LENGTH_UPLOAD, InfoKind::Double},
    /* 17 */ {"starttransfertime", CURLINFO_STARTTRANSFER_TIME, InfoKind::Double},
    /* 18 */ {"contenttype", CURLINFO_CONTENT_TYPE, InfoKind::String},
    /* 19 */ {"redirecttime", CURLINFO_REDIRECT_TIME, InfoKind::Double},
    /* 20 */ {"redirectcount", CURLINFO_REDIRECT_COUNT, InfoKind::Integer},
    /* 21 */ {"httpauthavail", CURLINFO_HTTPAUTH_AVAIL, InfoKind::AuthMethods},
    /* 22 */ {"proxyauthavail", CURLINFO_PROXYAUTH_AVAIL, InfoKind::AuthMethods},
    /* 23 */ {"oserrno", CURLINFO_OS_ERRNO, InfoKind::Integer},
    /* 24 */ {"numconnects", CURLINFO_NUM_CONNECTS, InfoKind::Integer},
    /* 25 */ {"sslengines", CURLINFO_SSL_ENGINES, InfoKind::StringList},
    /* 26 */ {"httpconnectcode", CURLINFO_HTTP_CONNECTCODE, InfoKind::Integer},
    /* 27 */ {"cookielist", CURLINFO_COOKIELIST, InfoKind::StringList},
    /* 28 */ {"ftpentrypath", CURLINFO_FTP_ENTRY_PATH, InfoKind::String},
    /* 29 */ {"redirecturl", CURLINFO_REDIRECT_URL, InfoKind::String},
    /* 30 */ {"primaryip", CURLINFO_PRIMARY_IP, InfoKind::String},
    /* 31 */ {"appconnecttime", CURLINFO_APPCONNECT_TIME, InfoKind::Double},
    /* 32 */ {"certinfo", CURLINFO_CERTINFO, InfoKind::CertInfo},
    /* 33 */ {"conditionunmet", CURLINFO_CONDITION_UNMET, InfoKind::Integer},
    /* 34 */ {"primaryport", CURLINFO_PRIMARY_PORT, InfoKind::Integer},
    /* 35 */ {"localip", CURLINFO_LOCAL_IP, InfoKind::String},
    /* 36 */ {"localport", CURLINFO_LOCAL_PORT, InfoKind::Integer},
};

// The method words of httpauthavail and proxyauthavail; NTLM is in capitals here.
struct MethodWord {
    long bit;
    const char *word;
};
constexpr MethodWord methodWords[] = {
    {CURLAUTH_BASIC, "basic"}, {CURLAUTH_DIGEST, "digest"},
    {CURLAUTH_GSSNEGOTIATE, "gssnegotiate"}, {CURLAUTH_NTLM, "NTLM"}};

Tcl_Obj *stringListValue(struct curl_slist *list) {
    Tcl_Obj *result = Tcl_NewListObj(0, nullptr);
    for (struct curl_slist *node = list; node; node = node->next) {
        Tcl_ListObjAppendElement(nullptr, result, Tcl_NewStringObj(node->data, -1));
    }
    curl_slist_free_all(list);
    return result;
}

}  // namespace

const char *const getInfoTable[] = {
    "effectiveurl", "httpcode", "responsecode", "filetime", "totaltime", "namelookuptime",
    "connecttime", "pretransfertime", "sizeupload", "sizedownload", "speeddownload", "speedupload",
    "headersize", "requestsize", "sslverifyresult", "contentlengthdownload", "contentlengthupload",
    "starttransfertime", "contenttype", "redirecttime", "redirectcount", "httpauthavail",
    "proxyauthavail", "oserrno", "numconnects", "sslengines", "httpconnectcode", "cookielist",
    "ftpentrypath", "redirecturl", "primaryip", "appconnecttime", "certinfo", "conditionunmet",
    "primaryport", "localip", "localport", nullptr};
static_assert(sizeof infoRows / sizeof infoRows[0] == sizeof getInfoTable / sizeof getInfoTable[0] - 1,
              "one row per getinfo item");

int curlGetInfo(Tcl_Interp *interp, CURL *curlHandle, int tableIndex) {
    const InfoRow &row = infoRows[tableIndex];
    CURLcode code = CURLE_OK;
    Tcl_Obj *result = nullptr;
    switch (row.kind) {
    case InfoKind::String: {
        char *text = nullptr;
        code = curl_easy_getinfo(curlHandle, row.info, &text);
        if (code == CURLE_OK) {
            result = Tcl_NewStringObj(text ? text : "", -1);
        }
        break;
    }
    case InfoKind::Integer: {
        long number = 0;
        code = curl_easy_getinfo(curlHandle, row.info, &number);
        if (code == CURLE_OK) {
            result = Tcl_NewLongObj(number);
        }
        break;
    }
    case InfoKind::Double: {
        double number = 0;
        code = curl_easy_getinfo(curlHandle, row.info, &number);
        if (code == CURLE_OK) {
            result = Tcl_NewDoubleObj(number);
        }
        break;
    }
    case InfoKind::AuthMethods: {
        long mask = 0;
        code = curl_easy_getinfo(curlHandle, row.info, &mask);
        if (code == CURLE_OK) {
            result = Tcl_NewListObj(0, nullptr);
            for (const MethodWord &method : methodWords) {
                if (mask & method.bit) {
                    Tcl_ListObjAppendElement(nullptr, result, Tcl_NewStringObj(method.word, -1));
                }
            }
        }
        break;
    }
    case InfoKind::StringList: {
        struct curl_slist *list = nullptr;
        code = curl_easy_getinfo(curlHandle, row.info, &list);
        if (code == CURLE_OK) {
            result = stringListValue(list);
        }
        break;
    }
    case InfoKind::CertInfo: {
        struct curl_certinfo *certinfo = nullptr;
        code = curl_easy_getinfo(curlHandle, row.info, &certinfo);
        if (code == CURLE_OK) {
            result = Tcl_NewListObj(0, nullptr);
            Tcl_ListObjAppendElement(nullptr, result,
                                     Tcl_ObjPrintf("%d", certinfo ? certinfo->num_of_certs : 0));
        }
        break;
    }
    }
    if (code != CURLE_OK) {
        return code;
    }
    Tcl_SetObjResult(interp, result);
    return 0;
}
