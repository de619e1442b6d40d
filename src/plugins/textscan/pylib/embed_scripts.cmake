# Writes the search scripts into a header as raw string literals.
# cmake -DSCRIPTS_DIR=... -DOUT=... -P embed_scripts.cmake
set(_text "// Generated from src/plugins/textscan/scripts: the search scripts.\n#pragma once\nnamespace Telemetry {\n")
foreach(_pair "kCommonScript;common.py" "kWordSearchScript;wordsearch.py" "kLineSearchScript;linesearch.py"
        "kTextSearchScript;textsearch.py" "kBlockSearchScript;blocksearch.py")
  list(GET _pair 0 _name)
  list(GET _pair 1 _file)
  file(READ ${SCRIPTS_DIR}/${_file} _body)
  string(APPEND _text "inline constexpr char ${_name}[] = R\"VEXAPY(${_body})VEXAPY\";\n")
endforeach()
string(APPEND _text "}  // namespace Telemetry\n")
file(WRITE ${OUT}.tmp "${_text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
