# CPack's External generator runs this with the files staged: it makes
# status-query-VERSION-x64.msi from them with wixl (Debian's wixl) and
# status-query.wxs, which declares the exporter and its service by hand.
find_program(wixl wixl)
find_program(wixl_heat wixl-heat)
find_program(msibuild msibuild)
if(NOT wixl OR NOT wixl_heat)
    message(FATAL_ERROR "The MSI is made with wixl: apt-get install wixl")
endif()
if(NOT msibuild)
    message(FATAL_ERROR "The MSI's last settings are made with msibuild: apt-get install msitools")
endif()

set(staged ${CPACK_TEMPORARY_DIRECTORY})
set(work ${CPACK_TOPLEVEL_DIRECTORY}/msi)
file(MAKE_DIRECTORY ${work})

# Every staged file but the exporter, as wixl-heat's fragment.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${staged} ${staged}/*)
list(REMOVE_ITEM files status-query-exporter.exe)
list(TRANSFORM files PREPEND ${staged}/)
list(JOIN files "\n" listing)
file(WRITE ${work}/files.txt "${listing}\n")
execute_process(COMMAND ${wixl_heat} --prefix ${staged}/ --directory-ref INSTALLDIR
        --component-group StagedFiles --var var.SourceDir --win64
    INPUT_FILE ${work}/files.txt OUTPUT_FILE ${work}/files.wxs RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "wixl-heat failed on the staged files")
endif()

# The upgrade table's bound: the version after this one.
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)" version "${CPACK_PACKAGE_VERSION}")
math(EXPR next_patch "${CMAKE_MATCH_3} + 1")
set(next_version ${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${next_patch})
# The same in every version: what makes one version's MSI replace another's.
set(upgrade_code C10C7114-F7D4-4EF1-B981-6F8153C40757)
set(msi ${work}/${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-x64.msi)
execute_process(COMMAND ${wixl} --arch x64 --output ${msi}
        -D Version=${version} -D NextVersion=${next_version} -D UpgradeCode=${upgrade_code}
        -D "Manufacturer=${CPACK_PACKAGE_VENDOR}" -D SourceDir=. -D Win64=yes
        ${CPACK_STATUS_QUERY_WXS} ${work}/files.wxs
    # wixl takes only sources relative to where it runs.
    WORKING_DIRECTORY ${staged} RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "wixl could not make ${msi}")
endif()
# What wixl cannot say, set in the tables it made: an upgrade installs again
# the features installed before (the firewall rule), and never overwrites a
# file an administrator edits.
set(queries
    "DELETE FROM `Upgrade` WHERE `ActionProperty` = 'EARLIER_VERSION_FOUND'"
    "INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMin`, `VersionMax`, `Attributes`, `ActionProperty`) VALUES ('{${upgrade_code}}', '0.0.0', '${next_version}', 257, 'EARLIER_VERSION_FOUND')")
file(READ ${work}/files.wxs fragment)
foreach(edited zabbix/status-query.conf)
    if(NOT fragment MATCHES "Id=\"(cmp[0-9A-F]+)\"[^>]*>[ \n]*<File [^>]*SourceDir[)]/${edited}\"")
        message(FATAL_ERROR "msi.cmake: no component of ${edited} in ${work}/files.wxs")
    endif()
    # 256, a 64-bit component, and 128, never overwritten.
    list(APPEND queries "UPDATE `Component` SET `Attributes` = 384 WHERE `Component` = '${CMAKE_MATCH_1}'")
endforeach()
foreach(query ${queries})
    execute_process(COMMAND ${msibuild} ${msi} -q "${query}" RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "msibuild could not change ${msi}: ${query}")
    endif()
endforeach()
set(CPACK_EXTERNAL_BUILT_PACKAGES ${msi})
