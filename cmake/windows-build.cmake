# What a Windows build adds to the project: resource scripts (the programs' manifests) and, when
# the programs are cross-built on Linux (the `mingw` preset), what the Linux packages cannot give a
# Windows build as they are:
#  - CLI11 through a folder that holds its headers alone: the package's CMake config adds
#    -isystem /usr/include, after which glibc's headers would replace mingw-w64's;
#  - GoogleTest built from its sources (/usr/src/googletest) with the cross compiler;
#  - Wine as the tests' runner, in a prefix of the build folder's own (see scripts/wine-env.sh):
#      <build>/wine/prefix  the Wine prefix (WINEPREFIX), never the user's ~/.wine
#      <build>/wine/home    the HOME that Wine sees, so that nothing lands in the user's home
#    Test programs are listed when ctest starts (not at build time), when the prefix's server is
#    running: ctest starts it itself, and scripts/test.sh stops it when the tests are done.
enable_language(RC)

if(NOT CMAKE_CROSSCOMPILING)
    return()
endif()

# CLI11 is header-only: its headers are copied into the build folder, and CLI11_DIR names a config
# that offers them (and nothing else of /usr/include) as CLI11::CLI11.
find_path(PONDREL_CLI11_INCLUDE CLI/CLI.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH
          NO_DEFAULT_PATH)
if(NOT PONDREL_CLI11_INCLUDE)
    message(FATAL_ERROR "CLI11 headers not found (Debian: libcli11-dev)")
endif()
set(pondrel_cli11 ${CMAKE_BINARY_DIR}/cli11)
file(COPY ${PONDREL_CLI11_INCLUDE}/CLI DESTINATION ${pondrel_cli11}/include)
file(WRITE ${pondrel_cli11}/CLI11Config.cmake
     "if(NOT TARGET CLI11::CLI11)\n"
     "    add_library(CLI11::CLI11 INTERFACE IMPORTED)\n"
     "    set_target_properties(CLI11::CLI11 PROPERTIES\n"
     "        INTERFACE_INCLUDE_DIRECTORIES \"${pondrel_cli11}/include\")\n"
     "endif()\n")
set(CLI11_DIR ${pondrel_cli11} CACHE PATH "CLI11's headers alone, for the Windows build" FORCE)

if(NOT PONDREL_TESTS)
    return()
endif()

# GoogleTest from source, as a part of this build (GTest::gtest_main and GTest::gtest).
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# Wine runs every test program; WINEDLLOVERRIDES keeps Wine's menu builder from writing .desktop
# files and menu entries for shortcuts that tests make.
find_program(PONDREL_WINE wine)
if(NOT PONDREL_WINE)
    message(WARNING "wine not found: the Windows tests cannot run (Debian: wine wine64)")
    return()
endif()
set(PONDREL_WINE_DIR ${CMAKE_BINARY_DIR}/wine)
set(CMAKE_CROSSCOMPILING_EMULATOR
    env WINEPREFIX=${PONDREL_WINE_DIR}/prefix HOME=${PONDREL_WINE_DIR}/home WINEDEBUG=-all
    WINEDLLOVERRIDES=winemenubuilder.exe=d ${PONDREL_WINE})
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
# Under Wine the build folder is seen through drive Z:, which a prefix maps to the root folder.
set(PONDREL_TEST_PATH_PREFIX "Z:")

# Read by ctest before it lists the tests: makes and warms the prefix and starts its server.
file(WRITE ${PONDREL_WINE_DIR}/start-server.cmake
     "execute_process(COMMAND bash \"${PROJECT_SOURCE_DIR}/scripts/wine-env.sh\" start\n"
     "                        \"${CMAKE_BINARY_DIR}\" RESULT_VARIABLE rc)\n"
     "if(NOT rc EQUAL 0)\n"
     "    message(FATAL_ERROR \"the Wine prefix for the tests could not be made or started\")\n"
     "endif()\n")
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
             ${PONDREL_WINE_DIR}/start-server.cmake)
