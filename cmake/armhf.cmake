# Cross-build for the unit: Debian armhf (32-bit ARM, hard float).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# pkg-config must look at the armhf .pc files, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
# Test programs run through the emulator on the build host (qemu-user). The loader
# and the shared libraries come from the multiarch armhf packages under / (libc6:armhf
# and the -dev:armhf packages' libraries), one matching set as on the unit: the cross
# toolchain's own folder holds an older libc build, and its loader with the newer
# libc crashes as soon as a program starts threads.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /)
# GCC notes on armhf that a parameter's passing changed in GCC 7.1 concern only
# code mixed with objects built before it: there is none.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
