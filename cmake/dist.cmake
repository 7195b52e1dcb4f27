# cmake -DSOURCE=dir -DNAME=drelk-VERSION -DOUTPUT=file.tar.gz -P dist.cmake
#
# Writes OUTPUT, a gzipped tarball of the files git tracks in SOURCE under
# the directory NAME.  It holds the working tree as it is, changes not yet
# committed included, so that a tarball made to try a change has it; from a
# clean tree it is the commit's, the same bytes each time.
find_package(Git REQUIRED)
execute_process(COMMAND ${GIT_EXECUTABLE} stash create
    WORKING_DIRECTORY ${SOURCE} RESULT_VARIABLE failed
    OUTPUT_VARIABLE tree OUTPUT_STRIP_TRAILING_WHITESPACE)
if(failed)
    message(FATAL_ERROR "dist: ${SOURCE} is not a git checkout")
endif()
if(NOT tree)
    set(tree HEAD)
endif()
execute_process(COMMAND ${GIT_EXECUTABLE} archive --format=tar.gz
        --prefix=${NAME}/ --output=${OUTPUT} ${tree}
    WORKING_DIRECTORY ${SOURCE} RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "dist: git archive failed")
endif()
message(STATUS "dist: ${OUTPUT}")
