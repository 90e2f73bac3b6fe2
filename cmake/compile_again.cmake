# Each module keeps the list of its sources once, in the add_library() of its CMakeLists.txt. The
# targets that compile a library's sources with flags of their own (the installer stub for size,
# the fuzz targets with the fuzzer's instrumentation) take them from there with these functions.

# pondrel_sources(<variable> <library>...): the sources of the libraries, as absolute paths.
function(pondrel_sources variable)
    set(result)
    foreach(library IN LISTS ARGN)
        get_target_property(dir ${library} SOURCE_DIR)
        get_target_property(sources ${library} SOURCES)
        foreach(source IN LISTS sources)
            cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir})
            list(APPEND result ${source})
        endforeach()
    endforeach()
    set(${variable} ${result} PARENT_SCOPE)
endfunction()

# The project's libraries that <library> needs, itself included, from the top down.
function(pondrel_library_closure variable library)
    set(result ${library})
    get_target_property(links ${library} LINK_LIBRARIES)
    if(NOT links)
        set(links)
    endif()
    foreach(link IN LISTS links)
        if(NOT TARGET ${link})
            continue()
        endif()
        get_target_property(type ${link} TYPE)
        get_target_property(imported ${link} IMPORTED)
        if(type STREQUAL "STATIC_LIBRARY" AND NOT imported)
            pondrel_library_closure(below ${link})
            list(APPEND result ${below})
        endif()
    endforeach()
    list(REMOVE_DUPLICATES result)
    set(${variable} ${result} PARENT_SCOPE)
endfunction()

# pondrel_compile_again(<target> <library>...): compiles the sources of the libraries, and of every
# library of the project they need, again as part of <target>, with <target>'s flags. <target>
# gets their public include directories (a module's private headers lie beside its sources) and
# links what they link from outside the project.
function(pondrel_compile_again target)
    set(libraries)
    foreach(library IN LISTS ARGN)
        pondrel_library_closure(closure ${library})
        list(APPEND libraries ${closure})
    endforeach()
    list(REMOVE_DUPLICATES libraries)
    pondrel_sources(sources ${libraries})
    target_sources(${target} PRIVATE ${sources})
    foreach(library IN LISTS libraries)
        target_include_directories(${target} PRIVATE
                                   $<TARGET_PROPERTY:${library},INTERFACE_INCLUDE_DIRECTORIES>)
        get_target_property(links ${library} LINK_LIBRARIES)
        if(NOT links)
            continue()
        endif()
        foreach(link IN LISTS links)
            if(NOT link IN_LIST libraries)
                target_link_libraries(${target} PRIVATE ${link})
            endif()
        endforeach()
    endforeach()
endfunction()
