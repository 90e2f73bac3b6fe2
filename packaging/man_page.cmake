# Builds one man page: scdoc turns SOURCE into roff, gzip -9n compresses it into OUT.
#   cmake -DSCDOC=... -DGZIP=... -DSOURCE=page.1.scd -DOUT=page.1.gz -P man_page.cmake
string(REGEX REPLACE "\\.gz$" "" roff "${OUT}")
get_filename_component(folder "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}")
execute_process(COMMAND "${SCDOC}" INPUT_FILE "${SOURCE}" OUTPUT_FILE "${roff}"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    file(REMOVE "${roff}")
    message(FATAL_ERROR "scdoc failed on ${SOURCE}")
endif()
execute_process(COMMAND "${GZIP}" -9nf "${roff}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${roff}")
endif()
