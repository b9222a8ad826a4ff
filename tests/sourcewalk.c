/* sourcewalk.c -- preloaded into a tclsh by events.test: aborts the process when an event source is
 * deleted while Tcl walks its list of sources (inside a setup or check procedure). Tcl 8.6 reads the
 * next element of the list from the deleted one afterwards, a use after free that its own allocator
 * hides.
 *
 *   cc -shared -fPIC -o sourcewalk.so sourcewalk.c -ldl
 *
 * Every source is registered with Tcl through wrappers that count how deep Tcl is in its walks.
 */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

typedef void SourceProc(void *clientData, int flags);
typedef void Register(SourceProc *setup, SourceProc *check, void *clientData);

struct source {
    SourceProc *setup;
    SourceProc *check;
    void *clientData;
    struct source *next;
};

static struct source *sources;
static int walking;

static void setupWrapper(void *data, int flags) {
    struct source *s = data;
    walking++;
    if (s->setup) {
        s->setup(s->clientData, flags);
    }
    walking--;
}

static void checkWrapper(void *data, int flags) {
    struct source *s = data;
    walking++;
    if (s->check) {
        s->check(s->clientData, flags);
    }
    walking--;
}

void Tcl_CreateEventSource(SourceProc *setup, SourceProc *check, void *clientData) {
    Register *real = (Register *)dlsym(RTLD_NEXT, "Tcl_CreateEventSource");
    struct source *s = malloc(sizeof *s);
    s->setup = setup;
    s->check = check;
    s->clientData = clientData;
    s->next = sources;
    sources = s;
    real(setupWrapper, checkWrapper, s);
}

void Tcl_DeleteEventSource(SourceProc *setup, SourceProc *check, void *clientData) {
    Register *real = (Register *)dlsym(RTLD_NEXT, "Tcl_DeleteEventSource");
    for (struct source **p = &sources; *p; p = &(*p)->next) {
        struct source *s = *p;
        if (s->setup == setup && s->check == check && s->clientData == clientData) {
            if (walking) {
                fprintf(stderr, "an event source was deleted while Tcl walks the sources\n");
                abort();
            }
            *p = s->next;
            real(setupWrapper, checkWrapper, s);
            free(s);
            return;
        }
    }
}
