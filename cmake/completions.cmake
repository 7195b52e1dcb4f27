# Where each shell finds the completions that packages ship.  The shell's own
# pkg-config file says where that is, for the prefix installed to, when it
# has one; distributions that put them elsewhere set these variables.

function(drelk_completion_dir var package fallback)
    if(DEFINED CACHE{${var}})
        return()
    endif()
    set(dir ${fallback})
    if(PKG_CONFIG_EXECUTABLE)
        execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE}
                --define-variable=prefix=${CMAKE_INSTALL_PREFIX}
                --define-variable=datadir=${CMAKE_INSTALL_FULL_DATADIR}
                --variable=completionsdir ${package}
            RESULT_VARIABLE failed OUTPUT_VARIABLE found ERROR_QUIET
            OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(NOT failed AND found)
            # Relative to the prefix where it is under it, as the fallback
            # is, so that cmake --install --prefix moves it too.
            string(REGEX REPLACE "^${CMAKE_INSTALL_PREFIX}/" "" dir ${found})
        endif()
    endif()
    set(${var} ${dir} CACHE PATH "Where the ${package} completion is installed")
endfunction()

drelk_completion_dir(DRELK_BASH_COMPLETION_DIR bash-completion
    ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
# zsh has no pkg-config file; site-functions is its own default, which
# Fedora's zsh and a /usr/local install on Debian both search.
drelk_completion_dir(DRELK_ZSH_COMPLETION_DIR zsh
    ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
drelk_completion_dir(DRELK_FISH_COMPLETION_DIR fish
    ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
