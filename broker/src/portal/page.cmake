# The administration page is compiled in as bytes: ${zolt_portal_page_source} is written again from
# admin_page.html whenever the page (or the script that embeds it) changes.
set(zolt_portal_page_source ${CMAKE_CURRENT_BINARY_DIR}/admin_page_html.cpp)
add_custom_command(
  OUTPUT ${zolt_portal_page_source}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_CURRENT_SOURCE_DIR}/admin_page.html
          -DOUTPUT=${zolt_portal_page_source} -P ${CMAKE_CURRENT_SOURCE_DIR}/embed_page.cmake
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/admin_page.html ${CMAKE_CURRENT_SOURCE_DIR}/embed_page.cmake
  COMMENT "Embedding the administration page"
  VERBATIM)
