# Included at the end of project() by armhf-toolchain.cmake.

# From here on find_library() takes static archives only.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# Linker flags given on the command line replace the toolchain's defaults;
# the binary must stay static whatever they are.
if(NOT " ${CMAKE_EXE_LINKER_FLAGS} " MATCHES " -static ")
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -static")
endif()
