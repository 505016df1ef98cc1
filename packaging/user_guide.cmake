# Writes the user's guide the package installs from the README: its title and description, and
# the sections a user reads (what the program does and how to use it, the bytes on the wire, the
# known limits). The README's set-up, tests, packaging and performance sections are the
# developers'.
#   cmake -DREADME=README.md -DOUT=user-guide.md -P user_guide.cmake
set(sections "Using it" "On the wire" "Known limits")

file(STRINGS ${README} lines ENCODING UTF-8)
set(out "")
set(keep TRUE)  # the title and the description before the first section
foreach(line IN LISTS lines)
  if(line MATCHES "^## (.*)$")
    list(FIND sections "${CMAKE_MATCH_1}" index)
    if(index LESS 0)
      set(keep FALSE)
    else()
      set(keep TRUE)
    endif()
    if(keep AND NOT started)
      # Where to start it, before the first kept section.
      string(APPEND out "Start udpchat from the desktop's menu (Network, Chat) or as `udpchat` in "
             "a terminal.\n`man udpchat` has the short form of this guide.\n\n")
      set(started TRUE)
    endif()
  endif()
  if(NOT keep OR line MATCHES "^!\\[")
    continue()
  endif()
  if(line MATCHES "^# ")
    set(line "${line}: user's guide")
  endif()
  string(APPEND out "${line}\n")
endforeach()
# Blank lines left where pictures were taken out come down to one.
string(REGEX REPLACE "\n\n\n+" "\n\n" out "${out}")
file(WRITE ${OUT} "${out}")
