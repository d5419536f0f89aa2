# Included at the end of project() by armhf-toolchain.cmake: from here on
# find_library() takes static archives only.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
