# Sourced by scripts/test and scripts/run-host, with `top` set to the checkout: their compilations
# go through ccache when it is installed (scripts/install-deps installs it), with paths taken
# relative to the checkout, so that a clone of the same sources at another path finds what an
# earlier build of them compiled; the tests that use the precompiled header are cached too (the
# header itself is not: the top CMakeLists.txt says why). A cold cache costs a few percent. Sets
# `launcher` to the CMake options that put ccache before the compilers.
# shellcheck disable=SC2034 # launcher is for the script that sources this file
launcher=()
if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    # shellcheck disable=SC2154 # top is the sourcing script's
    export CCACHE_BASEDIR=$top
    export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
fi
