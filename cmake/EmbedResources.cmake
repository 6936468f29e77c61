# zqd_embed_resources(TARGET <name> OUTPUT_DIR <dir> FILES <files...>)
# Generates, at build time, <dir>/BinaryResources.h and .cpp holding every file as
# <base>_array (its bytes), <base>_pointer (its address) and <base>_length (its size),
# where <base> is the file name with its dot turned into an underscore.
set(_ZQD_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/EmbedResourcesScript.cmake")

function(zqd_embed_resources)
    cmake_parse_arguments(ARG "" "TARGET;OUTPUT_DIR" "FILES" ${ARGN})
    set(header "${ARG_OUTPUT_DIR}/BinaryResources.h")
    set(source "${ARG_OUTPUT_DIR}/BinaryResources.cpp")
    string(REPLACE ";" "|" files_arg "${ARG_FILES}")
    add_custom_command(
        OUTPUT "${header}" "${source}"
        COMMAND "${CMAKE_COMMAND}" "-DFILES=${files_arg}" "-DHEADER=${header}" "-DSOURCE=${source}"
                -P "${_ZQD_EMBED_SCRIPT}"
        DEPENDS ${ARG_FILES} "${_ZQD_EMBED_SCRIPT}"
        COMMENT "Embedding resources"
        VERBATIM)
    add_library(${ARG_TARGET} STATIC "${source}" "${header}")
    target_include_directories(${ARG_TARGET} PUBLIC "${ARG_OUTPUT_DIR}")
endfunction()
