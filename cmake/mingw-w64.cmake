# Toolchain for 64-bit Windows programs built on Linux with mingw-w64 (Debian:
# g++-mingw-w64-x86-64-posix). Used by the `mingw` preset; cmake/windows-build.cmake adds what the
# build folder needs (GoogleTest from source, the CLI11 headers, Wine as the test runner).
#
# The compilers are named with their -posix suffix: the win32 thread model's GCC has no std::thread
# or std::mutex, and the unsuffixed names point at whichever model was installed last. The programs
# are linked statically, so nothing but system DLLs (KERNEL32, msvcrt) has to be shipped beside them.
# The preset builds at -O2, as the default preset does: at -O3 this GCC 12 reports false -Wrestrict
# warnings inside std::string concatenation.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Headers and libraries come from the mingw-w64 tree only; programs (wine, windres) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
