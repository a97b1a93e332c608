# Wraps the HTML body python3-markdown wrote into a page of its own, and
# checks that every picture the guide shows is there.
# -DBODY=<body.html> -DOUTPUT=<page.html> -DPICTURES=<folder of the pictures>

file(READ "${BODY}" _body)
string(REGEX MATCHALL "<img [^>]*src=\"[^\"]+\"" _images "${_body}")
foreach(_image IN LISTS _images)
  string(REGEX REPLACE ".*src=\"([^\"]+)\"" "\\1" _src "${_image}")
  if(NOT EXISTS "${PICTURES}/${_src}")
    message(FATAL_ERROR "The user guide shows ${_src}, which was not taken")
  endif()
endforeach()

set(_page [=[<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Nullvane user guide</title>
<style>
body { font-family: sans-serif; max-width: 52em; margin: 2em auto; padding: 0 1em; line-height: 1.45; color: #222; }
h1, h2, h3 { line-height: 1.2; }
img { max-width: 100%; border: 1px solid #aaa; margin: 0.5em 0; }
table { border-collapse: collapse; margin: 0.5em 0; }
th, td { border: 1px solid #bbb; padding: 0.25em 0.6em; text-align: left; vertical-align: top; }
code, pre { background: #f3f3f3; }
pre { padding: 0.6em; overflow-x: auto; }
</style>
</head>
<body>
]=])
string(APPEND _page "${_body}\n</body>\n</html>\n")
file(WRITE "${OUTPUT}" "${_page}")
