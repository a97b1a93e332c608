#!/usr/bin/env bash
# scripts/test.sh ends with the list of skipped tests and their reasons,
# read from ctest's JUnit file: a small ctest project of its own skips in
# each of the ways the suite does (GoogleTest, Qt Test, a script's exit
# code, GoogleTest inside one ctest test), and the summary must name them.
set -euo pipefail
ctest=$1 cmake=$2 summary=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cat >"$dir/CMakeLists.txt" <<'PROJECT'
cmake_minimum_required(VERSION 3.20)
project(skips NONE)
enable_testing()
add_test(NAME "Suite.NeedsRoot" COMMAND sh -c "printf '%s\n' '[ RUN      ] Suite.NeedsRoot' 'a.cpp:12: Skipped' 'needs root (loop devices, mounts)' '[  SKIPPED ] Suite.NeedsRoot (0 ms)'")
set_tests_properties("Suite.NeedsRoot" PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
add_test(NAME "Cases/Suite.AlsoNeedsRoot/Two  # GetParam() = 4-byte object <02-00 00-00>" COMMAND sh -c "printf '%s\n' 'b.cpp:3: Skipped' 'needs root (loop devices, mounts)' '[  SKIPPED ] Cases/Suite.AlsoNeedsRoot/Two (0 ms)'")
set_tests_properties("Cases/Suite.AlsoNeedsRoot/Two  # GetParam() = 4-byte object <02-00 00-00>" PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
add_test(NAME gui_window COMMAND sh -c "printf '%s\n' 'PASS   : WindowTest::opens()' 'SKIP   : WindowTest::x11() needs an X server (Xvfb)' '   Loc: [w.cpp(9)]'")
add_test(NAME fuzz_smoke COMMAND sh -c "echo 'needs clang with libFuzzer'; exit 77")
set_tests_properties(fuzz_smoke PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME install_package_test COMMAND sh -c "printf '%s\n' '[ RUN      ] Installed.Lintian' 'c.cpp:5: Skipped' 'needs lintian' '[  SKIPPED ] Installed.Lintian (0 ms)' '[ RUN      ] Installed.Files' '[       OK ] Installed.Files (1 ms)' '[  SKIPPED ] 1 test, listed below:' '[  SKIPPED ] Installed.Lintian'")
add_test(NAME passes COMMAND sh -c "echo fine")
PROJECT
"$cmake" -S "$dir" -B "$dir/build" >/dev/null
status=0
(cd "$dir/build" && "$ctest" --output-junit "$dir/junit.xml" >/dev/null) || status=$?
[ "$status" -eq 0 ] || { echo "ctest of the sample project failed ($status)"; exit 1; }
out=$(python3 "$summary" "$dir/junit.xml")
echo "$out"
fail=0
expect() {
  grep -qxF -- "$1" <<<"$out" || { echo "missing from the summary: $1"; fail=1; }
}
expect "Skipped tests: 5, for these reasons:"
expect "     2  needs root (loop devices, mounts)  (Suite.NeedsRoot, Cases/Suite.AlsoNeedsRoot/Two)"
expect "     1  needs an X server (Xvfb)  (gui_window: WindowTest::x11())"
expect "     1  needs clang with libFuzzer  (fuzz_smoke)"
expect "     1  needs lintian  (install_package_test: Installed.Lintian)"
if grep -q "passes\|Installed.Files" <<<"$out"; then echo "a test that ran is listed as skipped"; fail=1; fi
exit "$fail"
