cmake_minimum_required(VERSION 3.25)
# Fails when a file of a target includes a header from a room the target may
# not use. Run by korvel_room() at build time:
#   cmake -DTARGET=... -DROOMS="raster;slicing" -DFILES="a.cpp;b.h" -DSTAMP=... -P check_includes.cmake
# A room is a top-level folder of the project (app, slicing, raster, tests);
# project headers are included as "room/name.h".
set(known_rooms app slicing raster tests bench fuzz)
set(refused "")
foreach(file IN LISTS FILES)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
    string(REGEX MATCH "^[^/]+" room "${header}")
    if(header MATCHES "/" AND room IN_LIST known_rooms AND NOT room IN_LIST ROOMS)
      string(APPEND refused "\n  ${file}: #include \"${header}\"")
    elseif(header MATCHES "^\\.\\./")
      string(APPEND refused "\n  ${file}: #include \"${header}\" (name the room instead of climbing out of the folder)")
    endif()
  endforeach()
endforeach()
if(refused)
  string(REPLACE ";" ", " allowed "${ROOMS}")
  message(FATAL_ERROR "${TARGET} may include only from ${allowed}:${refused}")
endif()
file(TOUCH "${STAMP}")
