# make run   - installs what is missing, builds, and starts the proxy in run/
# make test  - installs what is missing, builds, and runs the whole suite
# make build - builds only; make deps - installs the packages only
# SANITIZE=address,undefined (or thread) builds with sanitizers, in build-<sanitizer> by default.
# WERROR=ON treats compiler warnings as errors (CI does). make check-layers - the layer check (make test
# runs it first). make format / make format-check - clang-format our sources in place / only report.

SANITIZE ?=
BUILD ?= $(if $(SANITIZE),build-$(subst $(comma),-,$(SANITIZE)),build)
BUILD_TYPE ?= RelWithDebInfo
WERROR ?= OFF
JOBS ?= $(shell nproc)
comma := ,
configuration := -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTARNWICK_SANITIZE=$(SANITIZE) -DTARNWICK_WERROR=$(WERROR)

.PHONY: all deps build test check-layers format format-check run bench clean FORCE

all: build

deps:
	@bash tools/install-deps.sh

# Rewritten only when the configuration differs from the last one, so that a changed one re-runs cmake.
$(BUILD)/make-configuration: FORCE
	@mkdir -p $(BUILD)
	@echo '$(configuration)' | cmp -s - $@ || echo '$(configuration)' > $@

$(BUILD)/build.ninja: CMakeLists.txt $(BUILD)/make-configuration | deps
	cmake -S . -B $(BUILD) -G Ninja $(configuration) $(CMAKE_ARGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: check-layers build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

check-layers:
	@bash tools/check-layers.sh

# Our C and C++ sources, tracked or new (not ignored ones such as node_modules).
format_sources := git ls-files -z --cached --others --exclude-standard -- \
	$(foreach d,src tests bench fuzz tools,'$(d)/*.cpp' '$(d)/*.hpp' '$(d)/*.c')

format: | deps
	$(format_sources) | xargs -0 -r clang-format -i

format-check: | deps
	$(format_sources) | xargs -0 -r clang-format --dry-run -Werror

# The program finds scripts/, logs/info/ and cache/ in its working directory; run/ holds them.
# Shipped scripts are copied only when missing, so a player's edits are kept.
run: build
	mkdir -p run/scripts run/logs/info run/cache/data run/cache/files
	cp -n scripts/*.lua run/scripts/ 2>/dev/null || true
	cd run && exec ../$(BUILD)/tarnwick

bench: build
	for b in $(BUILD)/bench/bench_*; do $$b; done

clean:
	rm -rf build build-*
