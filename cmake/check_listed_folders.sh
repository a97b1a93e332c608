#!/bin/sh
# CMake names every test and benchmark folder instead of searching for them,
# so a folder that is added but not named would build and run nothing, quietly.
# Fails, naming each such folder, and naming any file search (file(GLOB)) a
# CMake file of the tree has taken up again.
# usage: check_listed_folders.sh <source dir>
set -u
top=${1:?usage: check_listed_folders.sh <source dir>}
status=0
for file in "$top"/tests/*/*/CMakeLists.txt; do
  [ -e "$file" ] || continue
  area=${file#"$top"/tests/}
  area=${area%/CMakeLists.txt}
  if ! grep -Eq "^[[:space:]]*(foreach\(_area)?[[:space:]]*$area\)?\$|[( ]$area[ )]" "$top/tests/CMakeLists.txt"; then
    echo "tests/$area has a CMakeLists.txt but tests/CMakeLists.txt does not name it"
    status=1
  fi
done
for file in "$top"/bench/*/CMakeLists.txt; do
  [ -e "$file" ] || continue
  area=${file#"$top"/bench/}
  area=${area%/CMakeLists.txt}
  if ! grep -Eq "foreach\(_area( [a-z0-9_]+)* $area( [a-z0-9_]+)*\)" "$top/bench/CMakeLists.txt"; then
    echo "bench/$area has a CMakeLists.txt but bench/CMakeLists.txt does not name it"
    status=1
  fi
done
# The source folders only: a build tree inside the source holds CMake's own
# generated files, which do search.
globs=$(for folder in app bench cli cmake docs engine format packaging platform proof scripts tests ui viewer; do
          [ -d "$top/$folder" ] && find "$top/$folder" \( -name CMakeLists.txt -o -name '*.cmake' \) -type f
        done | xargs grep -ln 'file(GLOB' 2>/dev/null; grep -ln 'file(GLOB' "$top/CMakeLists.txt")
if [ -n "$globs" ]; then
  echo "file(GLOB) in: $globs (name the files instead)"
  status=1
fi
[ "$status" -eq 0 ] && echo "every test and benchmark folder is named"
exit "$status"
