# Debian 12 packages, installed by scripts/setup.sh.
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system thread filesystem date_time regex locale random)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(jsoncpp CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
# Soundscape audio: decoding (WAV, FLAC) and playback.
find_package(SDL2 CONFIG REQUIRED)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
# The Broadsoft web plug-in's notification channel (headers only; C++17, see the top CMakeLists).
find_package(websocketpp CONFIG REQUIRED)
# The log writer of the add-ins and the update service.
pkg_check_modules(LOG4CXX REQUIRED IMPORTED_TARGET liblog4cxx)
