# Shared by the two mingw-w64 toolchain files; they set KVOS_MINGW_TRIPLE
# before including this one.
set(CMAKE_SYSTEM_NAME Windows)

# The -posix compilers: the win32 thread model lacks std::thread and std::mutex.
set(CMAKE_C_COMPILER ${KVOS_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KVOS_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KVOS_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KVOS_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything static: no libstdc++, libgcc or libwinpthread DLL has to travel
# with a program or the control.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
