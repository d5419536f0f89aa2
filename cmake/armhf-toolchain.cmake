# Cross build for the e-reader: 32-bit ARM, hard-float (ARMv7), linked fully
# static so that the binary needs nothing from the device's own libraries.
#
# Debian 12: g++-arm-linux-gnueabihf and the armhf -dev packages through
# multiarch (dpkg --add-architecture armhf). scripts/build-device.sh sets
# everything up; by hand:
#   cmake -S . -B build-arm/opds \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake \
#     -DCMAKE_PREFIX_PATH=$PWD/build-arm/curl/install
# where build-arm/curl/install holds a static libcurl built for armhf.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(OPDS_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${OPDS_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${OPDS_CROSS_TRIPLE}-g++)
# Debian's armhf libraries live in /usr/lib/arm-linux-gnueabihf.
set(CMAKE_LIBRARY_ARCHITECTURE ${OPDS_CROSS_TRIPLE})

# Debian's armhf baseline is ARMv7-A, VFPv3-D16, Thumb-2, hard-float; spelt
# out so that a different default of the compiler cannot change the target.
# Sections per function and --gc-sections drop unused code from the binary.
# -Wno-psabi: GCC notes every std::span parameter whose passing changed in
# GCC 7.1; nothing here links with code that old.
set(CMAKE_C_FLAGS_INIT
  "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -mthumb -ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT} -Wno-psabi")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--gc-sections")

# The C library goes into the binary. The cross compiler's own copy
# (libc6-dev-armhf-cross) is the one of Debian 12's release and never gets
# security updates; the multiarch libc6-dev:armhf does, so its start files
# and archives are taken when it is installed. Same glibc version, so the
# cross compiler's headers match.
if(EXISTS /usr/lib/${OPDS_CROSS_TRIPLE}/libc.a AND EXISTS /usr/lib/${OPDS_CROSS_TRIPLE}/crt1.o)
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT
    " -B/usr/lib/${OPDS_CROSS_TRIPLE}/ -L/usr/lib/${OPDS_CROSS_TRIPLE}")
endif()

# Libraries and headers for the target only; build tools from the host.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config hints of the find modules must come from the armhf .pc files,
# never from the host's (FindOpenSSL and FindEXPAT would take x86-64 ones).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${OPDS_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Static archives only. The platform files reset the list of library
# suffixes after this file has been read, so it is set again right after
# project() by the file below.
set(OPENSSL_USE_STATIC_LIBS ON)
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_PROJECT_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/armhf-static.cmake)

# Test binaries and test discovery run through user-mode emulation.
find_program(OPDS_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(OPDS_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OPDS_QEMU_ARM})
endif()
