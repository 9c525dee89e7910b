# Cross build for the device: 32-bit ARM, hard float, with Debian's cross compiler. The libraries
# that the programs link are the device's own packages, unpacked by scripts/arm-sysroot; the C
# library comes with the compiler.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

set(GATEWAY_ARM_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/arm-sysroot"
    CACHE PATH "the device's libraries, as scripts/arm-sysroot unpacks them")
cmake_path(ABSOLUTE_PATH GATEWAY_ARM_SYSROOT NORMALIZE)
# The compiler checks read this file again in projects of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES GATEWAY_ARM_SYSROOT)
if(NOT EXISTS "${GATEWAY_ARM_SYSROOT}/.packages")
  message(FATAL_ERROR "no device libraries in ${GATEWAY_ARM_SYSROOT}: run scripts/arm-sysroot")
endif()

set(CMAKE_FIND_ROOT_PATH "${GATEWAY_ARM_SYSROOT}" /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# APCS frames, so the crash handler's walk holds on the device too.
add_compile_options(-mapcs-frame -marm)
