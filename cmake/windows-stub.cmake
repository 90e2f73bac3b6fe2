# The Windows installer stub from a Linux build, so that one build gives both stubs: when the
# mingw-w64 cross compiler is there, a cross build of this source tree of its own
# (<build>/windows-stub, the mingw toolchain, no tests) builds the stub alone, and it is copied
# beside the Linux programs as Pondrel-windows.hdr. The target keeps the stub's own name,
# pondrel_installer_windows, so that the install rules (packaging/) take it up. The cross build is
# run on every build (it is up to date in a moment when nothing changed). It is built as the mingw
# preset builds it, so that both give the same bytes.
# -DPONDREL_WINDOWS_STUB=OFF leaves it out.
option(PONDREL_WINDOWS_STUB "Also build the Windows installer stub when mingw-w64 is installed" ON)
find_program(PONDREL_MINGW_CXX x86_64-w64-mingw32-g++-posix)
if(NOT PONDREL_WINDOWS_STUB OR NOT PONDREL_MINGW_CXX OR PONDREL_FUZZ)
    return()
endif()

include(ExternalProject)
set(pondrel_windows_stub_dir ${CMAKE_BINARY_DIR}/windows-stub)
ExternalProject_Add(pondrel_installer_windows
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${pondrel_windows_stub_dir}
    CMAKE_ARGS
        -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64.cmake
        -DCMAKE_BUILD_TYPE=Release
        "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG"
        -DPONDREL_TESTS=OFF
        -DPONDREL_GUI=OFF
        -DPONDREL_BENCH=OFF
        -DPONDREL_WERROR=${PONDREL_WERROR}
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${pondrel_windows_stub_dir}
                  --target pondrel_installer_windows
    INSTALL_COMMAND ${CMAKE_COMMAND} -E copy ${pondrel_windows_stub_dir}/bin/Pondrel-windows.hdr
                    ${PONDREL_BIN_DIR}/Pondrel-windows.hdr
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${PONDREL_BIN_DIR}/Pondrel-windows.hdr
    USES_TERMINAL_BUILD ON)
