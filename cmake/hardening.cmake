# The hardening a release build of the command gets, each part only where
# the compiler and the flags the build was configured with (a distribution's
# CFLAGS, CPPFLAGS and LDFLAGS among them) do not give it already: theirs
# win, and nothing is defined twice or passed twice.

include(CheckCXXSourceCompiles)

option(DRELK_STATIC_LIBSTDCXX
    "Link libstdc++ and libgcc into the command, for a quicker start" ON)

# Whether the compiler, optimising, defines _FORTIFY_SOURCE by itself or
# through -D_FORTIFY_SOURCE or -Wp,-D_FORTIFY_SOURCE in CMAKE_CXX_FLAGS.
set(CMAKE_REQUIRED_FLAGS -O2)
set(CMAKE_REQUIRED_QUIET ON)
check_cxx_source_compiles([[
#ifdef _FORTIFY_SOURCE
#error _FORTIFY_SOURCE is defined
#endif
int main() { return 0; }
]] DRELK_FORTIFY_NOT_GIVEN)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_QUIET)

# Adds a link option to target unless the linker flags match pattern.
function(drelk_link_unless_given target pattern option)
    string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
    set(given "${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS_${config}}")
    if(NOT given MATCHES "${pattern}")
        target_link_options(${target} PRIVATE "${option}")
    endif()
endfunction()

# Hardens the executable and the libraries compiled into it.
function(drelk_harden executable)
    if(DRELK_FORTIFY_NOT_GIVEN)
        # Only where the build optimises: glibc's checks need it.
        foreach(target ${executable} ${ARGN})
            target_compile_definitions(${target} PRIVATE
                $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
        endforeach()
    endif()
    # Start-up is most of what a failing run costs: keep the loader's work
    # small.
    if(DRELK_STATIC_LIBSTDCXX)
        drelk_link_unless_given(${executable} "-static-libstdc\\+\\+"
            -static-libstdc++)
        drelk_link_unless_given(${executable} "-static-libgcc" -static-libgcc)
    endif()
    drelk_link_unless_given(${executable} "--as-needed" -Wl,--as-needed)
    drelk_link_unless_given(${executable} "-O1" -Wl,-O1)
    drelk_link_unless_given(${executable} "-z[, ]*relro" -Wl,-z,relro)
    drelk_link_unless_given(${executable} "-z[, ]*now" -Wl,-z,now)
endfunction()
