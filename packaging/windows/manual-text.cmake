# Renders the manual page PAGE to plain text in TEXT, CR LF lines, with
# GROFF: no bold or underline by overstriking, no hyphenation, and no warning
# for a line that then cannot be adjusted.
execute_process(COMMAND ${GROFF} -man -Tascii -rHY=0 -Wbreak -P-c -P-b -P-o -P-u ${PAGE}
    OUTPUT_VARIABLE content RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "groff could not render ${PAGE}")
endif()
string(REPLACE "\n" "\r\n" content "${content}")
file(WRITE ${TEXT} "${content}")
