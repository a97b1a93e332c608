#!/usr/bin/env bash
# The whole test suite on a fresh machine: installs what is missing,
# configures, builds and runs ctest. Tests that need root (loop devices,
# ntfs-3g mounts) skip when run without it; the run ends with the list of
# skipped tests and the reason of each. Among the
# tests, install_package_test builds the Debian package, checks it with
# lintian and runs the programs from it, so a broken package fails here.
#
# Then the sanitizer runs (NULLVANE_SANITIZERS=0 leaves them out): the unit
# and integration tests built with AddressSanitizer and
# UndefinedBehaviorSanitizer (preset asan), and the tests of the engine, the
# verifier and the job control, whose threads share state, built with
# ThreadSanitizer (preset tsan). Each preset's test filter says which tests
# it runs, and only the programs those tests need are built with each. The
# tests that run the CLI in a world of its own (another user with Debian's
# PATH, a login over SSH) stay with the plain run: the sanitized programs
# find their modules only through the preset's LD_LIBRARY_PATH, which does
# not reach there.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${NULLVANE_PRESET:-ci}"
jobs="$(nproc)"
bash scripts/install-deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset" --parallel "$jobs"
# The skipped tests and their reasons, once at the end, from ctest's JUnit
# file; the exit status stays ctest's.
junit="$PWD/build/$preset/test-results.xml"
status=0
ctest --preset "$preset" --parallel "$jobs" --output-junit "$junit" || status=$?
echo
python3 scripts/skipped_tests.py "$junit" || echo "(the list of skipped tests could not be read from $junit)"
[ "$status" = 0 ] || exit "$status"

[ "${NULLVANE_SANITIZERS:-1}" = 0 ] && exit 0

# The programs of the tests that test preset $1 takes, as the build above
# lists them (the executable of each test; scripts and tools are not ours to build).
programs_of() {
  ctest --test-dir "build/$preset" -N --show-only=json-v1 | python3 -c '
import json, os, re, sys
preset, build = sys.argv[1], os.path.realpath(sys.argv[2])
chosen = next(p for p in json.load(open("CMakePresets.json"))["testPresets"] if p["name"] == preset)
include = chosen.get("filter", {}).get("include", {}).get("label")
exclude = chosen.get("filter", {}).get("exclude", {}).get("name")
names = set()
for test in json.load(sys.stdin)["tests"]:
    labels = next((p["value"] for p in test.get("properties", []) if p["name"] == "LABELS"), [])
    if include and not any(re.search(include, label) for label in labels):
        continue
    if exclude and re.search(exclude, test["name"]):
        continue
    program = os.path.realpath(test.get("command", [""])[0])
    if program.startswith(build + os.sep):
        names.add(os.path.basename(program))
print("\n".join(sorted(names)))
' "$1" "build/$preset"
}

for sanitizer in asan tsan; do
  mapfile -t programs < <(programs_of "$sanitizer")
  cmake --preset "$sanitizer"
  cmake --build --preset "$sanitizer" --parallel "$jobs" --target "${programs[@]}"
  ctest --preset "$sanitizer" --parallel "$jobs"
done
