# Fetchwire: a small front end over CMake ("make help" lists the targets).
# CMAKE_ARGS goes to CMake, e.g. another Tcl and libcurl:
#   make test BUILD=build-tcl9 CMAKE_ARGS="-DTCL_TCLSH=/opt/tcl9/bin/tclsh9.0 -DCURL_ROOT=/opt/curl8"

PREFIX ?= /usr/local
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
TCLSH ?= tclsh
PORT ?= 8080
CMAKE_ARGS ?=

# Also quiets the make that cmake --build runs (it inherits MAKEFLAGS).
MAKEFLAGS += --no-print-directory

.PHONY: all help build demo test test-asan serve doc install clean deps-build deps-test deps-doc

all: build

help:
	@echo "make demo        build and run the demo (a local server and a few transfers)"
	@echo "make test        build and run every test, then a line of totals with the skips"
	@echo "make test-asan   the whole suite again against an AddressSanitizer/UBSan build"
	@echo "make serve       the local HTTP server on 127.0.0.1:$(PORT) until Ctrl-C (PORT=...)"
	@echo "make doc         render the manual into $(BUILD)/doc (fetchwire.n, fetchwire.html)"
	@echo "make install     install into PREFIX (now $(PREFIX))"
	@echo "make clean       remove $(BUILD) and $(ASAN_BUILD)"

deps-build:
	@scripts/deps.sh build

deps-test:
	@scripts/deps.sh test

deps-doc:
	@scripts/deps.sh doc

build: deps-build
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

demo: build
	FETCHWIRE_LIBDIR=$(CURDIR)/$(BUILD) $(TCLSH) examples/demo.tcl

test: deps-test build
	@cd $(BUILD) && { ctest --output-on-failure -j $(JOBS); status=$$?; \
	  $(TCLSH) $(CURDIR)/scripts/test-summary.tcl Testing/Temporary/LastTest.log; exit $$status; }

test-asan: deps-test
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DFETCHWIRE_SANITIZE=address,undefined $(CMAKE_ARGS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && { \
	  LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:exitcode=99:suppressions=$(CURDIR)/tests/asan.supp \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 FETCHWIRE_SANITIZED=1 \
	  ctest --output-on-failure -j $(JOBS); status=$$?; \
	  $(TCLSH) $(CURDIR)/scripts/test-summary.tcl Testing/Temporary/LastTest.log; exit $$status; }

serve:
	@$(TCLSH) tests/httpd.tcl -port $(PORT) -forever 1

doc: deps-doc build
	@cmake --build $(BUILD) --target manual
	@echo "$(BUILD)/doc/fetchwire.n (man -l $(BUILD)/doc/fetchwire.n) and $(BUILD)/doc/fetchwire.html"

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
