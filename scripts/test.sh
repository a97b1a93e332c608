#!/usr/bin/env bash
# The whole test suite on a fresh machine: installs what is missing,
# configures, builds and runs ctest. Tests that need root (loop devices,
# ntfs-3g mounts) skip when run without it; the run ends with the list of
# skipped tests and the reason of each. Among the
# tests, install_package_test builds the Debian package, checks it with
# lintian and runs the programs from it, so a broken package fails here.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${NULLVANE_PRESET:-ci}"
bash scripts/install-deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset" --parallel "$(nproc)"
# The skipped tests and their reasons, once at the end, from ctest's JUnit
# file; the exit status stays ctest's.
junit="$PWD/build/$preset/test-results.xml"
status=0
ctest --preset "$preset" --parallel "$(nproc)" --output-junit "$junit" || status=$?
echo
python3 scripts/skipped_tests.py "$junit" || echo "(the list of skipped tests could not be read from $junit)"
exit "$status"
