# The installed layout (GNUInstallDirs), and how the programs find their companions from their own
# folder. The stub folder and the sample folder are handed to the code relative to the programs'
# folder, so that an installed tree works wherever it is copied (a prefix given at install time
# with `cmake --install --prefix`, a package unpacked below another root).
#
#   bin/pondrel, bin/pondrelc          the programs
#   lib/pondrel/Pondrel.hdr            the installer stubs (PONDREL_INSTALL_STUBDIR): programs that
#                                      are copied, never run from there, so not libexec/
#   share/pondrel/                     the sample project (PONDREL_INSTALL_SAMPLEDIR)
include(GNUInstallDirs)

# Not CMAKE_INSTALL_LIBDIR: on Debian that is lib/<multiarch> for a /usr prefix, while a
# package's private programs live in lib/<package>.
set(PONDREL_INSTALL_STUBDIR "lib/pondrel" CACHE STRING
    "Folder of the installer stubs, below the install prefix")
set(PONDREL_INSTALL_SAMPLEDIR "${CMAKE_INSTALL_DATADIR}/pondrel" CACHE STRING
    "Folder of the sample project, below the install prefix")

function(pondrel_from_bindir dir out)
    set(bin "${CMAKE_INSTALL_BINDIR}")
    foreach(var bin dir)
        if(NOT IS_ABSOLUTE "${${var}}")
            set(${var} "${CMAKE_INSTALL_PREFIX}/${${var}}")
        endif()
    endforeach()
    cmake_path(RELATIVE_PATH dir BASE_DIRECTORY "${bin}" OUTPUT_VARIABLE relative)
    set(${out} "${relative}" PARENT_SCOPE)
endfunction()
pondrel_from_bindir("${PONDREL_INSTALL_STUBDIR}" PONDREL_STUB_FOLDER)
pondrel_from_bindir("${PONDREL_INSTALL_SAMPLEDIR}" PONDREL_SAMPLE_FOLDER)
add_compile_definitions(PONDREL_STUB_FOLDER="${PONDREL_STUB_FOLDER}"
                        PONDREL_SAMPLE_FOLDER="${PONDREL_SAMPLE_FOLDER}")
