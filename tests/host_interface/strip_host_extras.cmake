# Copies the host headers without the declarations of the calls beyond the
# interface every host offers, and of the names beyond it (those marked
# VD_HOST_OPTIONAL, VD_HOST_EXTRA or VD_HOST_EXTRA_NAME, each declared on one
# line): the headers of a host that lacks them.
# Usage: cmake -DSOURCE_DIR=<host headers> -DOUTPUT_DIR=<copy> -P strip_host_extras.cmake
file(GLOB headers ${SOURCE_DIR}/*.h)
foreach(header ${headers})
  file(READ ${header} text)
  string(REGEX REPLACE "\n[ \t]*VD_HOST_(OPTIONAL|EXTRA|EXTRA_NAME)[ \t][^\n]*" "" text "${text}")
  get_filename_component(name ${header} NAME)
  file(WRITE ${OUTPUT_DIR}/${name} "${text}")
endforeach()
