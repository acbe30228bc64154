# Cross-compiles for 32-bit ARM Linux (Debian armhf: ARMv7-A, hard float) with Debian's arm-linux-gnueabihf
# compilers, against the Debian armhf root that scripts/armhf-sysroot makes. Executables built here run on this
# machine through qemu-arm-static with that root as its library prefix (CTest and test discovery do so).
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake -DCORVANE_ARMHF_SYSROOT=/path/to/root ...

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(corvane_armhf_triplet arm-linux-gnueabihf)

# Test builds of the compiler re-read this file without the cache: take the root along to them.
if(NOT CORVANE_ARMHF_SYSROOT AND DEFINED ENV{CORVANE_ARMHF_SYSROOT})
  set(CORVANE_ARMHF_SYSROOT "$ENV{CORVANE_ARMHF_SYSROOT}")
endif()
if(NOT CORVANE_ARMHF_SYSROOT OR NOT EXISTS "${CORVANE_ARMHF_SYSROOT}/usr/lib/${corvane_armhf_triplet}")
  message(FATAL_ERROR "CORVANE_ARMHF_SYSROOT must name the armhf root made by scripts/armhf-sysroot")
endif()
set(CORVANE_ARMHF_SYSROOT "${CORVANE_ARMHF_SYSROOT}" CACHE PATH "Debian armhf root to build against")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CORVANE_ARMHF_SYSROOT)

set(CMAKE_C_COMPILER ${corvane_armhf_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${corvane_armhf_triplet}-g++)
set(CMAKE_SYSROOT "${CORVANE_ARMHF_SYSROOT}")
set(CMAKE_LIBRARY_ARCHITECTURE ${corvane_armhf_triplet})

# Libraries, headers and CMake package files come from the root only; programs (pkg-config) from this machine.
set(CMAKE_FIND_ROOT_PATH "${CORVANE_ARMHF_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR}
    "${CORVANE_ARMHF_SYSROOT}/usr/lib/${corvane_armhf_triplet}/pkgconfig:${CORVANE_ARMHF_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CORVANE_ARMHF_SYSROOT}")

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -L "${CORVANE_ARMHF_SYSROOT}")

# g++ notes, at every std::vector of a type with 64-bit alignment, that GCC 7.1 changed how such an argument is
# passed: every object of the build comes from this one compiler, and the notes bury the build's own messages.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
