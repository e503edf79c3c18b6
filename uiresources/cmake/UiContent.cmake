# Turns the bundle's content list into a C++ source that embeds every file with the assembler's
# .incbin (no huge byte arrays for the compiler to chew through) and carries the path table.
#
# vlm_ui_content(LIST <ContentList.txt> SOURCE_ROOT <dir> GENERATED_ROOT <dir> GENERATED <prefix>...
#                OUTPUT <file.cpp> FILES_VAR <var>)
#
# The content list holds one "<id> <virtual path>" per line ('#' starts a comment). A path under one
# of the GENERATED prefixes is taken from GENERATED_ROOT (files made during the build), every other
# path from SOURCE_ROOT. The MIME type follows the file kind. Every file under SOURCE_ROOT except
# licenses/ must be listed, so nothing is shipped or left out by accident.

set(VLM_UI_MIME_html "text/html")
set(VLM_UI_MIME_js "text/javascript")
set(VLM_UI_MIME_css "text/css")
set(VLM_UI_MIME_png "image/png")
set(VLM_UI_MIME_jpg "image/jpeg")
set(VLM_UI_MIME_jpeg "image/jpeg")
set(VLM_UI_MIME_gif "image/gif")
set(VLM_UI_MIME_xml "text/xml")
set(VLM_UI_MIME_xsl "text/xml")
set(VLM_UI_MIME_xsd "text/xml")
# The bundle has never had a font type: every font file goes out as "image/svg+xml", which the
# browser accepts for fonts; readers rely on that label.
set(VLM_UI_MIME_svg "image/svg+xml")
set(VLM_UI_MIME_eot "image/svg+xml")
set(VLM_UI_MIME_ttf "image/svg+xml")
set(VLM_UI_MIME_woff "image/svg+xml")

function(vlm_ui_content)
  cmake_parse_arguments(C "" "LIST;SOURCE_ROOT;GENERATED_ROOT;OUTPUT;FILES_VAR" "GENERATED" ${ARGN})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${C_LIST})

  foreach(root IN ITEMS "${C_SOURCE_ROOT}" "${C_GENERATED_ROOT}")
    if(root MATCHES "[\"\\\\]")
      message(FATAL_ERROR "The content folder ${root} must not contain quotes or backslashes")
    endif()
  endforeach()
  file(STRINGS ${C_LIST} lines ENCODING UTF-8)
  set(files)
  set(seen_ids)
  set(seen_paths)
  set(asm "")
  set(decls "")
  set(resources "")
  set(table "")
  set(entries)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*$" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    if(NOT line MATCHES "^([0-9]+)[ \t]+(/[^ \t\"\\\\]+)$")
      message(FATAL_ERROR "${C_LIST}: malformed line '${line}'")
    endif()
    set(id ${CMAKE_MATCH_1})
    set(path ${CMAKE_MATCH_2})
    if(id LESS 1 OR id GREATER 65535)
      message(FATAL_ERROR "${C_LIST}: id ${id} of ${path} is outside 1..65535")
    endif()
    if(id IN_LIST seen_ids)
      message(FATAL_ERROR "${C_LIST}: id ${id} is listed twice")
    endif()
    if(path IN_LIST seen_paths)
      message(FATAL_ERROR "${C_LIST}: ${path} is listed twice")
    endif()
    string(LENGTH "${path}" path_length)
    if(path_length GREATER 255)
      message(FATAL_ERROR "${C_LIST}: ${path} is longer than 255 bytes")
    endif()
    list(APPEND seen_ids ${id})
    list(APPEND seen_paths ${path})

    string(REGEX MATCH "[^.]+$" ext "${path}")
    string(TOLOWER "${ext}" ext)
    if(NOT DEFINED VLM_UI_MIME_${ext})
      message(FATAL_ERROR "${C_LIST}: no MIME type for ${path}")
    endif()
    set(mime ${VLM_UI_MIME_${ext}})

    set(root ${C_SOURCE_ROOT})
    foreach(prefix IN LISTS C_GENERATED)
      string(FIND "${path}" "${prefix}" at)
      if(at EQUAL 0)
        set(root ${C_GENERATED_ROOT})
      endif()
    endforeach()
    set(file ${root}${path})
    if(root STREQUAL C_SOURCE_ROOT AND NOT EXISTS ${file})
      message(FATAL_ERROR "${C_LIST}: ${path} is listed but ${file} does not exist")
    endif()
    list(APPEND files ${file})

    set(sym vlm_uicontent_${id})
    string(APPEND asm "    .globl ${sym}\\n    .hidden ${sym}\\n    .balign 16\\n${sym}:\\n"
                      "    .incbin \\\"${file}\\\"\\n    .globl ${sym}_end\\n    .hidden ${sym}_end\\n${sym}_end:\\n")
    string(APPEND decls "extern \"C\" VLM_UICONTENT_SYMBOL const unsigned char ${sym}[], ${sym}_end[];\n")
    list(APPEND entries "${id}")
    string(APPEND table "    {\"${path}\", ${id}, \"${mime}\"},\n")
  endforeach()

  # Resources are looked up by id: keep them in ascending order for a binary search.
  list(SORT entries COMPARE NATURAL)
  foreach(id IN LISTS entries)
    string(APPEND resources "    {${id}, vlm_uicontent_${id}, vlm_uicontent_${id}_end},\n")
  endforeach()

  # Every file of the content folder must be listed (licence texts stay in the repository only).
  file(GLOB_RECURSE present CONFIGURE_DEPENDS RELATIVE ${C_SOURCE_ROOT} ${C_SOURCE_ROOT}/*)
  foreach(rel IN LISTS present)
    if(rel MATCHES "^licenses/" OR rel MATCHES "(^|/)README")
      continue()
    endif()
    if(NOT "/${rel}" IN_LIST seen_paths)
      message(FATAL_ERROR "${C_SOURCE_ROOT}/${rel} is not in ${C_LIST}")
    endif()
  endforeach()

  list(LENGTH seen_paths count)
  string(CONCAT source "// Generated from ${C_LIST}; do not edit.\n"
             "#include \"UiContent.h\"\n\n"
             "#define VLM_UICONTENT_SYMBOL __attribute__((visibility(\"hidden\")))\n\n"
             "asm(\"    .pushsection .rodata.vlm_uicontent, \\\"a\\\", @progbits\\n\"\n"
             "    \"${asm}\"\n"
             "    \"    .popsection\\n\");\n\n"
             "${decls}\n"
             "namespace Velmora::UiContent {\n\n"
             "const Resource kResources[] = {\n${resources}};\n"
             "const std::size_t kResourceCount = sizeof(kResources) / sizeof(kResources[0]);\n\n"
             "const File kFiles[] = {\n${table}};\n"
             "const std::size_t kFileCount = sizeof(kFiles) / sizeof(kFiles[0]);\n\n"
             "}  // namespace Velmora::UiContent\n")
  # Write only on change, so a re-configure does not rebuild the library.
  file(WRITE ${C_OUTPUT}.tmp "${source}")
  file(COPY_FILE ${C_OUTPUT}.tmp ${C_OUTPUT} ONLY_IF_DIFFERENT)
  file(REMOVE ${C_OUTPUT}.tmp)
  message(STATUS "UiResources: ${count} files in the content list")
  set(${C_FILES_VAR} ${files} PARENT_SCOPE)
endfunction()
