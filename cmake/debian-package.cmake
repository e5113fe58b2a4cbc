# The Debian package's own files and rules: the manual page and changelog
# compressed, the copyright file, the configuration files (with the exporter's
# example servers file), the systems it Suggests, and the tools its Depends
# line needs. Included by the top-level CMakeLists.txt off Windows.
# Debian's layout: the manual pages and the changelog compressed as dh_compress
# does (gzip -9n: no name or time inside, so the same input gives the same
# bytes), and the licence as a machine-readable copyright file.
find_program(STATUS_QUERY_GZIP gzip REQUIRED)
set(debian_dir ${PROJECT_BINARY_DIR}/debian)
file(READ LICENSE licence)
string(REGEX REPLACE "\n$" "" licence "${licence}")
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" copyright_line "${licence}")
set(copyright_holders "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^MIT License\n\n[^\n]*\n\n" "" licence_terms "${licence}")
# A copyright file indents the licence text one space, and marks blank lines with a dot.
string(REGEX REPLACE "\n\n" "\n.\n" licence_terms "${licence_terms}")
string(REGEX REPLACE "\n" "\n " licence_terms "${licence_terms}")
file(WRITE ${debian_dir}/copyright
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: ${PROJECT_NAME}\n"
    "\n"
    "Files: *\n"
    "Copyright: ${copyright_holders}\n"
    "License: Expat\n"
    "\n"
    "License: Expat\n"
    " ${licence_terms}\n")
file(WRITE ${debian_dir}/changelog
    "${PROJECT_NAME} (${PROJECT_VERSION}) unstable; urgency=medium\n"
    "\n"
    "  * The first release: status-query, its manual page, and what the\n"
    "    package installs for Nagios and the Monitoring Plugins, Icinga 2,\n"
    "    Prometheus' textfile collector, Zabbix, Cacti and Munin.\n"
    "\n"
    " -- ${CPACK_PACKAGE_CONTACT}  Tue, 22 Dec 2026 02:13:35 +0000\n")
set(compressed ${debian_dir}/compressed)
# The exporter's folder installs its own page from here.
set(status_query_compressed_dir ${compressed})
add_custom_command(
    OUTPUT ${compressed}/status-query.1.gz ${compressed}/status-query-exporter.1.gz
        ${compressed}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/docs/status-query.1
        ${PROJECT_SOURCE_DIR}/docs/status-query-exporter.1 ${debian_dir}/changelog ${compressed}
    COMMAND ${STATUS_QUERY_GZIP} -9nf ${compressed}/status-query.1
        ${compressed}/status-query-exporter.1 ${compressed}/changelog
    DEPENDS docs/status-query.1 docs/status-query-exporter.1 ${debian_dir}/changelog
    COMMENT "Compressing the manual pages and the changelog")
add_custom_target(debian_documents ALL DEPENDS ${compressed}/status-query.1.gz
    ${compressed}/status-query-exporter.1.gz ${compressed}/changelog.gz)
install(FILES ${compressed}/status-query.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${debian_dir}/copyright ${compressed}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The exporter's folder of settings, with the servers file the guides name, commented out.
status_query_install_config(${PROJECT_SOURCE_DIR}/packaging/debian/servers.yml status-query-exporter)

# What the package plugs into, so that apt show names it; none is needed by the tool.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "cacti, munin-node, nagios4 | icinga2, prometheus-node-exporter, zabbix-agent")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Without dpkg-shlibdeps CPack only warns and writes a .deb with no Depends,
# and without file it stops with a message that names no package: check both
# when the .deb is built, so the error says what to install.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/status-query-cpack.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE} [=[
# Read by cpack for each package: the .deb needs Debian's tools to work out its Depends.
if(CPACK_GENERATOR STREQUAL "DEB")
    cmake_policy(PUSH)
    cmake_policy(SET CMP0109 NEW) # a tool that cannot run counts as missing
    foreach(tool_and_package "dpkg-shlibdeps;dpkg-dev" "file;file")
        list(GET tool_and_package 0 tool)
        list(GET tool_and_package 1 package)
        find_program(status_query_${package}_tool ${tool})
        if(NOT status_query_${package}_tool)
            message(FATAL_ERROR "The .deb's Depends need ${tool}: apt-get install ${package}")
        endif()
    endforeach()
    cmake_policy(POP)
endif()
]=])
# Debian lists what a package installs in /etc as its configuration files,
# kept through upgrades when the administrator changed them; each folder that
# installs one names it with status_query_conffile, and the list is written
# once all are known.
# The maintainer scripts tell a running systemd of the package's units.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${debian_dir}/conffiles ${PROJECT_SOURCE_DIR}/cmake/debian/postinst
    ${PROJECT_SOURCE_DIR}/cmake/debian/prerm ${PROJECT_SOURCE_DIR}/cmake/debian/postrm)
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL status_query_write_conffiles)
function(status_query_write_conffiles)
    get_property(paths GLOBAL PROPERTY status_query_conffiles)
    list(JOIN paths "\n" lines)
    file(WRITE ${debian_dir}/conffiles "${lines}\n")
endfunction()
