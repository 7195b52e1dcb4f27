# A cross build with Debian's cross compiler for CMAKE_SYSTEM_PROCESSOR and
# the target's libraries unpacked by tests/vm/sysroot.  The cross-built tests
# run under qemu-user, in the sysroot; so do the target's bpftool and, in
# tests/vm/run, the target's loader that lists what drelk links against.
set(CMAKE_SYSTEM_NAME Linux)
set(triple ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)
set(CMAKE_CXX_COMPILER ${triple}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${triple})

if(NOT DRELK_SYSROOT)
    if(DEFINED ENV{DRELK_SYSROOT})
        set(DRELK_SYSROOT $ENV{DRELK_SYSROOT})
    else()
        if(DEFINED ENV{DRELK_VM_CACHE})
            set(cache $ENV{DRELK_VM_CACHE})
        elseif(DEFINED ENV{XDG_CACHE_HOME})
            set(cache $ENV{XDG_CACHE_HOME}/drelk-vm)
        else()
            set(cache $ENV{HOME}/.cache/drelk-vm)
        endif()
        set(DRELK_SYSROOT ${cache}/sysroot/${DRELK_DEBIAN_ARCH})
    endif()
endif()
if(NOT EXISTS ${DRELK_SYSROOT}/packages)
    message(FATAL_ERROR "no sysroot in ${DRELK_SYSROOT}: run tests/vm/sysroot "
        "${DRELK_DEBIAN_ARCH} first, or give its directory as DRELK_SYSROOT")
endif()
# Kept for try_compile and for the build's own use.
set(DRELK_SYSROOT ${DRELK_SYSROOT} CACHE PATH "the target's libraries" FORCE)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DRELK_SYSROOT DRELK_DEBIAN_ARCH)

# The compiler keeps its own libc and kernel headers first; the sysroot adds
# the libraries' headers after them.
set(CMAKE_CXX_FLAGS_INIT
    "-idirafter ${DRELK_SYSROOT}/usr/include -idirafter ${DRELK_SYSROOT}/usr/include/${triple}")
set(libdirs ${DRELK_SYSROOT}/usr/lib/${triple} ${DRELK_SYSROOT}/lib/${triple})
set(CMAKE_EXE_LINKER_FLAGS_INIT "")
foreach(dir ${libdirs})
    string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -L${dir} -Wl,-rpath-link,${dir}")
endforeach()

set(CMAKE_FIND_ROOT_PATH ${DRELK_SYSROOT} /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR}
    ${DRELK_SYSROOT}/usr/lib/${triple}/pkgconfig:${DRELK_SYSROOT}/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${DRELK_SYSROOT})
set(ENV{PKG_CONFIG_PATH} "")

# qemu-user names some targets its own way (ppc64le).
if(NOT DRELK_QEMU_CPU)
    set(DRELK_QEMU_CPU ${CMAKE_SYSTEM_PROCESSOR})
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${DRELK_QEMU_CPU};-L;${DRELK_SYSROOT})
# The BPF object is built for the target's byte order with the target's
# kernel headers, and its skeleton written by the target's bpftool.
set(DRELK_BPF_KERNEL_HEADERS /usr/${triple}/include CACHE PATH "")
set(DRELK_BPFTOOL ${CMAKE_CROSSCOMPILING_EMULATOR};${DRELK_SYSROOT}/usr/sbin/bpftool
    CACHE STRING "")
