# Developer entry points. `make test` and `make demo` do all the set-up on a
# fresh Debian machine (tools/install-deps.sh installs what is missing).
#
# The package is built from a copy of the work tree (BUILD_DIR) so that
# several builds can run side by side without sharing object files, and
# installed into a project-local library (LIB).

R        ?= R
RSCRIPT  ?= Rscript
LIB      ?= $(CURDIR)/.lib
BUILD_DIR ?= $(CURDIR)/.build
OUT      ?= $(CURDIR)/out
TESTS    ?= tests/testthat
FILTER   ?=

export R_LIBS := $(LIB):$(R_LIBS)

.PHONY: deps install test demo check bench check-memory clean

deps:
	@bash tools/install-deps.sh

# R CMD build runs the vignette and puts it in the tarball, so that the
# installed package lists it (vignette(package = "Quenby")).
install: deps
	@mkdir -p $(LIB)
	@rm -rf $(BUILD_DIR) && mkdir -p $(BUILD_DIR)/Quenby
	@tar --exclude=./.git --exclude=./.lib --exclude=./.build --exclude=./out \
	     --exclude=./tests/browser/node_modules \
	     --exclude='*.o' --exclude='*.so' -cf - . | tar -xf - -C $(BUILD_DIR)/Quenby
	@cd $(BUILD_DIR) && $(R) CMD build --no-manual --no-resave-data Quenby > $(BUILD_DIR).log 2>&1 \
	  || { cat $(BUILD_DIR).log; exit 1; }
	@$(R) CMD INSTALL --no-multiarch -l $(LIB) $(BUILD_DIR)/Quenby_*.tar.gz >> $(BUILD_DIR).log 2>&1 \
	  || { cat $(BUILD_DIR).log; exit 1; }
	@echo "installed Quenby with its vignette into $(LIB)"

test: install
	@$(RSCRIPT) tools/run-tests.R $(TESTS) "$(FILTER)"

demo: install
	@mkdir -p $(OUT)
	@$(RSCRIPT) tools/demo.R $(OUT)

check: deps
	@rm -rf $(BUILD_DIR)-check && mkdir -p $(BUILD_DIR)-check
	@cd $(BUILD_DIR)-check && $(R) CMD build $(CURDIR) && \
	  _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --as-cran --no-manual Quenby_*.tar.gz

# The test suite under valgrind and under ASan/UBSan (tools/check-memory.sh).
check-memory: deps
	@command -v valgrind >/dev/null || { [ "$$(id -u)" = 0 ] && apt-get install -y -qq valgrind >/dev/null; }
	@bash tools/check-memory.sh all "$(FILTER)"

# Benchmarks against the dense baseline commit, the random-draw floor and JAGS
# (bench/README.md). The current tree is installed from $(BUILD_DIR)/current so
# that the baseline build cached in $(BUILD_DIR)/dense-<commit> survives.
BENCH_BASELINE ?= d840607
BENCH_OUT      ?= $(CURDIR)/bench/results.md
BENCH_ARGS     ?=
bench:
	@bash tools/install-deps.sh bench || echo "JAGS could not be installed: its row will be skipped"
	@$(MAKE) --no-print-directory install BUILD_DIR=$(BUILD_DIR)/current
	@$(RSCRIPT) bench/run.R --lib=$(LIB) --cache=$(BUILD_DIR) \
	  --baseline=$(BENCH_BASELINE) --out=$(BENCH_OUT) $(BENCH_ARGS)

clean:
	rm -rf $(LIB) $(BUILD_DIR) $(BUILD_DIR).log $(BUILD_DIR)-check $(OUT)
