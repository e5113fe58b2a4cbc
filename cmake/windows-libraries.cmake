# The exporter's libraries on Windows: OpenSSL, yaml-cpp and libxcrypt, which
# Debian builds for Linux alone, cross-built from Debian's source packages by
# scripts/windows-libraries.sh into its cache (seconds once built) and
# searched here like the cross compiler's own. Sets
# STATUS_QUERY_WINDOWS_LIBRARIES to their folders, empty when they could not
# be had; the exporter is then left out, or the configure stops for ON.
set(STATUS_QUERY_WINDOWS_LIBRARIES)
if(STATUS_QUERY_EXPORTER STREQUAL "OFF")
    return()
endif()
message(STATUS "The exporter's libraries for Windows: scripts/windows-libraries.sh")
execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/windows-libraries.sh
    OUTPUT_VARIABLE folders OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
if(failed)
    message(STATUS "scripts/windows-libraries.sh failed, as it says above")
    return()
endif()
string(REPLACE "\n" ";" STATUS_QUERY_WINDOWS_LIBRARIES "${folders}")
list(APPEND CMAKE_FIND_ROOT_PATH ${STATUS_QUERY_WINDOWS_LIBRARIES})
# A static OpenSSL, as its folder holds.
set(OPENSSL_USE_STATIC_LIBS ON)
