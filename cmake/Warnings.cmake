# quillfold_warnings: the warning set of our own targets (link it to each).
# QUILLFOLD_WERROR turns every warning into an error; the test run
# (scripts/test.sh) sets it for its builds, a user's build leaves it off, so
# a newer compiler's new warning does not stop anyone from building.
option(QUILLFOLD_WERROR "Treat warnings as errors in our own targets" OFF)

add_library(quillfold_warnings INTERFACE)
target_compile_options(quillfold_warnings INTERFACE
  $<$<CXX_COMPILER_ID:GNU,Clang>:-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
                                 -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wnull-dereference
                                 -Wno-missing-field-initializers>)
if(QUILLFOLD_WERROR)
  target_compile_options(quillfold_warnings INTERFACE $<$<CXX_COMPILER_ID:GNU,Clang>:-Werror>)
endif()
