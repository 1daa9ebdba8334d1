# Builds for 32-bit x86 (i386) on an x86-64 Debian machine: gcc and g++
# with -m32 (Debian's g++-multilib) against the i386 multiarch libraries
# (dpkg --add-architecture i386; the :i386 development packages). The
# machine runs what it builds, so nothing else changes: tests run as usual.
#
#   cmake -S . -B build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake
#
# The same file is installed with the plug-in SDK
# (lib/cmake/qvServerPlugin/i386.cmake), for modules of an i386 core.
# -m32 is part of the compiler command, so a project's own CMAKE_C_FLAGS
# cannot drop it; CMake passes it to every compile and link.
set(CMAKE_C_COMPILER gcc -m32)
set(CMAKE_CXX_COMPILER g++ -m32)
# find_package and find_library look in lib/i386-linux-gnu and never take
# an x86-64 library.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
# pkg-config reads the i386 .pc files and the architecture-independent ones
# (PKG_CONFIG_PATH, when set, is still searched first).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
