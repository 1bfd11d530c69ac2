# Developer entry points. `make setup` once on a fresh machine, `make test`
# for every test. BUILD picks the build folder, FOLDERS the subsystem folders
# to compile (default: all).

BUILD    ?= build
VENV     ?= .venv
PYTHON   := $(VENV)/bin/python
FOLDERS  ?=
PYTEST_ARGS ?= tests
JOBS     ?= $(shell nproc)

APT_PACKAGES := g++ make cmake ninja-build ccache git pybind11-dev python3-dev \
  python3-venv python3-pytest python3-setuptools python3-wheel python3-pip \
  libgtest-dev python3-watchdog python3-sentry-sdk python3-pydevd \
  python3-typing-extensions libboost-dev python3-flask python3-django \
  python3-sqlalchemy python3-pandas python3-websocket python3-waitress chromium openssl \
  python3-jinja2 python3-attr python3-jwt python3-ipython clang-format lld

CMAKE_FLAGS := -G Ninja -DPython_EXECUTABLE=/usr/bin/python3 $(if $(FOLDERS),-DTS_FOLDERS="$(FOLDERS)") $(EXTRA_CMAKE_FLAGS)

.PHONY: setup packages venv link configure build test pytest ctest demo asan asan-test check clean

setup: packages venv link configure build

# Installs only what is missing; quiet when nothing is.
packages:
	@missing=""; for p in $(APT_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq --no-install-recommends $$missing >/dev/null; \
	fi

venv: $(PYTHON)

$(PYTHON):
	/usr/bin/python3 -m venv --system-site-packages $(VENV)

# The venv's python finds the built package with no PYTHONPATH, as a user
# runs it: `.venv/bin/python -m tessaro`.
SITE_PTH = $(VENV)/lib/python3.11/site-packages/tessaro-build.pth
link: venv
	@echo "$(CURDIR)/$(BUILD)/pkg" > $(SITE_PTH)

configure: $(BUILD)/build.ninja

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

# A folder choice on the command line reconfigures, so it always takes effect.
ifneq ($(FOLDERS),)
.PHONY: $(BUILD)/build.ninja
endif

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test:
	@if [ ! -x $(PYTHON) ] || [ ! -f $(BUILD)/build.ninja ]; then $(MAKE) --no-print-directory setup; fi
	@$(MAKE) --no-print-directory build
	@$(MAKE) --no-print-directory ctest
	@$(MAKE) --no-print-directory pytest

pytest:
	@PYTHONPATH=$(CURDIR)/$(BUILD)/pkg $(PYTHON) -m pytest $(PYTEST_ARGS); rc=$$?; \
	  if [ $$rc -eq 5 ]; then rc=0; fi; exit $$rc

# A hot reload end to end: runs examples/demo under `python -m tessaro run`
# in a temporary folder and edits its source there.
demo:
	@if [ ! -x $(PYTHON) ] || [ ! -f $(BUILD)/build.ninja ]; then $(MAKE) --no-print-directory setup; fi
	@$(MAKE) --no-print-directory build
	@PYTHONPATH=$(CURDIR)/$(BUILD)/pkg $(PYTHON) examples/demo/drive.py

ctest:
	@if [ -x $(BUILD)/ts_cpp_tests ]; then ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS); fi

asan:
	$(MAKE) BUILD=build-asan EXTRA_CMAKE_FLAGS="-DTS_SANITIZE=ON" build

# The GoogleTest units and the folders of the reload path under ASan and
# UBSan. The interpreter is not built with ASan, so its runtime is preloaded,
# with libstdc++ (the interpreter does not link it, and ASan's interceptor of
# __cxa_throw must find the real one when it starts); PYTHONMALLOC=malloc
# lets ASan see Python's objects too. Leaks are reported for the extension's
# own allocations only (.ci/lsan.supp says how).
ASAN_RUNTIME := $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libstdc++.so)
ASAN_FOLDERS ?= tests/core tests/reload_model tests/frames tests/imports
ASAN_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0:malloc_context_size=3 \
  LSAN_OPTIONS=suppressions=$(CURDIR)/.ci/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 PYTHONMALLOC=malloc
asan-test: asan
	@$(ASAN_ENV) ctest --test-dir build-asan --output-on-failure -j $(JOBS)
	@$(ASAN_ENV) LD_PRELOAD="$(ASAN_RUNTIME)" PYTHONPATH=$(CURDIR)/build-asan/pkg \
	  $(PYTHON) -m pytest $(ASAN_FOLDERS)

# The C++ sources as the checked-in .clang-format writes them: any difference
# fails, with the lines that differ.
check:
	@git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/cpp/*.cpp' 'tests/cpp/*.hpp' | xargs clang-format --dry-run --Werror

clean:
	rm -rf $(BUILD)
