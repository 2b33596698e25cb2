# Copies the host headers without the declarations of the calls beyond the
# interface every host offers (those marked VD_HOST_OPTIONAL or
# VD_HOST_EXTRA, each declared on one line): the headers of a host that
# lacks them.
# Usage: cmake -DSOURCE_DIR=<host headers> -DOUTPUT_DIR=<copy> -P strip_host_extras.cmake
file(GLOB headers ${SOURCE_DIR}/*.h)
foreach(header ${headers})
  file(READ ${header} text)
  string(REGEX REPLACE "\n[ \t]*VD_HOST_(OPTIONAL|EXTRA)[ \t][^\n]*" "" text "${text}")
  get_filename_component(name ${header} NAME)
  file(WRITE ${OUTPUT_DIR}/${name} "${text}")
endforeach()
