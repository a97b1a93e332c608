#!/usr/bin/env bash
# The whole test suite on a fresh machine: installs what is missing,
# configures, builds and runs ctest. Tests that need root (loop devices,
# ntfs-3g mounts) skip with a visible reason when run without it. Among the
# tests, install_package_test builds the Debian package, checks it with
# lintian and runs the programs from it, so a broken package fails here.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${NULLVANE_PRESET:-ci}"
bash scripts/install-deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset" --parallel "$(nproc)"
ctest --preset "$preset" --parallel "$(nproc)"
