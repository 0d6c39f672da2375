#!/usr/bin/env bash
# Memory checks of the compiled library, run by `make check-memory`:
#  1. the test suite under valgrind (memcheck): no invalid read or write, no
#     use of uninitialised values, no definitely lost block from Quenby.so;
#  2. the package built with AddressSanitizer and UndefinedBehaviorSanitizer,
#     the test suite run with the sanitizer runtimes preloaded into R.
# Usage: tools/check-memory.sh [valgrind|sanitizers|all] [test filter]
set -u
what=${1:-all}
filter=${2:-}
top=$(cd "$(dirname "$0")/.." && pwd)
work=${MEMCHECK_DIR:-/tmp/quenby-memcheck}
mkdir -p "$work"
status=0

stage() {  # copy the tree (without build products) into $1
  rm -rf "$1" && mkdir -p "$1"
  (cd "$top" && tar --exclude=./.git --exclude=./.lib --exclude=./.build --exclude=./out \
     --exclude='*.o' --exclude='*.so' -cf - .) | tar -xf - -C "$1"
}

if [ "$what" = valgrind ] || [ "$what" = all ]; then
  command -v valgrind >/dev/null || { echo "valgrind is not installed (apt-get install valgrind)"; exit 1; }
  stage "$work/vg-src"; rm -rf "$work/vg-lib"; mkdir -p "$work/vg-lib"
  # -O0 -g keeps valgrind's reports pointing at source lines. The package
  # compiles as C++17, for which R takes CXX17FLAGS rather than CXXFLAGS.
  printf 'CXXFLAGS = -g -O0\nCXX17FLAGS = -g -O0\n' > "$work/vg-Makevars"
  R_MAKEVARS_USER="$work/vg-Makevars" R CMD INSTALL --no-multiarch -l "$work/vg-lib" "$work/vg-src" \
    > "$work/vg-install.log" 2>&1 || { cat "$work/vg-install.log"; exit 1; }
  log="$work/valgrind.log"
  (cd "$top" && R_LIBS="$work/vg-lib" QUENBY_MEMCHECK=1 R -d "valgrind --error-exitcode=0 --leak-check=full \
      --track-origins=yes --log-file=$log" --vanilla --slave \
      -f tools/run-tests.R --args tests/testthat "$filter") 2>&1 | tee "$work/valgrind-tests.log" | tail -n 3
  # A run that ends without its summary line crashed or aborted. Failing
  # expectations alone do not fail this stage: valgrind computes R's long
  # double sums in double precision, so tests that compare last bits with
  # results of a process outside valgrind can differ; they are listed.
  summary=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$work/valgrind-tests.log" | tail -n 1)
  if [ -z "$summary" ]; then vstatus=crashed; else vstatus=0; fi
  grep -E '^── [0-9]+\. (Failure|Error)' "$work/valgrind-tests.log"
  # Errors whose stack passes through the package, and leaks allocated
  # there. With -g valgrind names the package's frames by source file and
  # line ("(args.cpp:114)"), not by "(in .../Quenby.so)"; R's own frames
  # carry no debug information, so a .cpp frame is ours.
  ours_re='Quenby[.]so|[.]cpp:[0-9]+[)]'
  errs=$(grep -cE '^==[0-9]+== (Invalid (read|write|free)|Mismatched free|Source and destination overlap|Conditional jump|Use of uninitialised|Syscall param)' "$log")
  ours=$(awk -v re="$ours_re" '/^==[0-9]+== (Invalid|Mismatched|Source and|Conditional|Use of|Syscall)/{blk=1; txt=""} blk{txt=txt $0 "\n"} /^==[0-9]+== $/{ if (blk && txt ~ re) n++; blk=0 } END{print n+0}' "$log")
  lost=$(awk -v re="$ours_re" '/definitely lost in/{blk=1; txt=""} blk{txt=txt $0 "\n"} /^==[0-9]+== $/{ if (blk && txt ~ re) n++; blk=0 } END{print n+0}' "$log")
  echo "valgrind: tests ${summary:-crashed}, $errs error reports in all, $ours through Quenby.so, $lost definitely lost blocks from Quenby.so (log: $log)"
  [ "$vstatus" = 0 ] && [ "$ours" = 0 ] && [ "$lost" = 0 ] || status=1
fi

if [ "$what" = sanitizers ] || [ "$what" = all ]; then
  stage "$work/san-src"; rm -rf "$work/san-lib"; mkdir -p "$work/san-lib"
  san='-g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined'
  printf 'CXXFLAGS = %s\nCXX17FLAGS = %s\nLDFLAGS = -fsanitize=address,undefined\n' "$san" "$san" \
    > "$work/san-Makevars"
  R_MAKEVARS_USER="$work/san-Makevars" R CMD INSTALL --no-multiarch --no-test-load -l "$work/san-lib" "$work/san-src" \
    > "$work/san-install.log" 2>&1 || { cat "$work/san-install.log"; exit 1; }
  rm -f "$work"/asan.* "$work"/ubsan.*   # reports of an earlier run
  asan=$(gcc -print-file-name=libasan.so); ubsan=$(gcc -print-file-name=libubsan.so)
  log="$work/sanitizers.log"
  # R itself is not instrumented: leak detection would report R's own
  # allocations, so it is off; every other report aborts the run.
  (cd "$top" && R_LIBS="$work/san-lib" QUENBY_MEMCHECK=1 LD_PRELOAD="$asan $ubsan" \
     ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1:log_path="$work/asan" \
     UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path="$work/ubsan" \
     Rscript tools/run-tests.R tests/testthat "$filter") 2>&1 | tee "$log" | tail -n 3
  rc=${PIPESTATUS[0]}
  reports=$(cat "$work"/asan.* "$work"/ubsan.* 2>/dev/null | grep -c 'ERROR\|runtime error')
  echo "sanitizers: exit status $rc, $reports reports (logs: $work/asan.*, $work/ubsan.*)"
  [ "$rc" = 0 ] && [ "$reports" = 0 ] || status=1
fi
exit $status
