# The portable wheel's toolchain: zig's clang compiles and links against the
# glibc version named in the target (ZIG_TARGET, e.g. x86_64-linux-gnu.2.17),
# whatever glibc this machine has, and links LLVM's C++ runtime statically, so
# the module needs neither a newer glibc nor any libstdc++ on the user's side.
# ZIG is the zig executable of the `ziglang` package (`make wheel` sets both,
# for the configure step and for every compile and link after it).
if (NOT DEFINED ENV{ZIG} OR NOT DEFINED ENV{ZIG_TARGET})
  message(FATAL_ERROR "tools/zig/toolchain.cmake needs ZIG (the zig executable) and ZIG_TARGET "
                      "(e.g. x86_64-linux-gnu.2.17) in the environment: build through `make wheel`")
endif()

set(CMAKE_C_COMPILER "${CMAKE_CURRENT_LIST_DIR}/cc")
set(CMAKE_CXX_COMPILER "${CMAKE_CURRENT_LIST_DIR}/c++")
set(CMAKE_AR "${CMAKE_CURRENT_LIST_DIR}/ar" CACHE FILEPATH "zig ar")
set(CMAKE_RANLIB "${CMAKE_CURRENT_LIST_DIR}/ranlib" CACHE FILEPATH "zig ranlib")

# glibc's exp and log rather than zig's own (tools/zig/glibc_libm.h).
set(CMAKE_CXX_FLAGS_INIT "-include ${CMAKE_CURRENT_LIST_DIR}/glibc_libm.h")

# Another processor than this machine's is a cross build: CMake then skips
# what would run the target's code here (the type stub, which the wheel takes
# from a native build instead).
string(REGEX MATCH "^[^-]+" _zig_arch "$ENV{ZIG_TARGET}")
if (NOT _zig_arch STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR "${_zig_arch}")
endif()
