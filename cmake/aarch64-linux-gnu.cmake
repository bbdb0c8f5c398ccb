# Cross build for 64-bit Arm Linux (aarch64) on a Debian x86-64 host, with Debian's cross
# compiler (g++-aarch64-linux-gnu) and the arm64 development packages installed through
# multiarch (libssl-dev:arm64 and the like; scripts/install-deps.sh arm64). Executables built
# here run on this host under qemu-user (qemu-aarch64-static), which ctest uses for the tests
# it runs directly.
#
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#     -DCONNECTOR_STATIC=ON ...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)

# Libraries and headers are the arm64 packages' (/usr/lib/aarch64-linux-gnu, whose
# architecture-dependent headers are in /usr/include/aarch64-linux-gnu); programs are the
# host's. Boost is used for its headers alone, which are the same for every architecture: its
# CMake package is the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
execute_process(COMMAND dpkg-architecture -qDEB_BUILD_MULTIARCH
                OUTPUT_VARIABLE connector_build_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE)
file(GLOB connector_boost_dirs "/usr/lib/${connector_build_multiarch}/cmake/Boost-*")
if(connector_boost_dirs)
  list(GET connector_boost_dirs 0 connector_boost_dir)
  set(Boost_DIR "${connector_boost_dir}" CACHE PATH "Boost's CMake package (headers only)")
endif()
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "")
