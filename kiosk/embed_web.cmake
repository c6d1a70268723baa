# Writes OUTPUT, a C++ source holding the files of the kiosk page as byte
# arrays, and findWebAsset() over them. Run with cmake -P at build time:
#   -DOUTPUT=web_assets_data.cc -DWEB_DIR=kiosk/web
# Path, file and media type of each; every file is UTF-8.
set(assets "/|index.html|text/html" "/kiosk.css|kiosk.css|text/css"
           "/kiosk.js|kiosk.js|text/javascript")
set(text "// Generated from kiosk/web by kiosk/embed_web.cmake; do not edit.\n")
string(APPEND text "#include \"kiosk/web_assets.h\"\n\nnamespace {\n\n")
set(table "")
set(index 0)
foreach(entry IN LISTS assets)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 path)
  list(GET fields 1 file)
  list(GET fields 2 type)
  file(READ "${WEB_DIR}/${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND text "const char kAsset${index}[] = {${bytes} 0};\n")
  string(APPEND table
         "    {\"${path}\", \"${type}; charset=utf-8\", std::string_view(kAsset${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND text "\nconst WebAsset kAssets[] = {\n${table}};\n\n}  // namespace\n\n")
string(APPEND text "const WebAsset* findWebAsset(std::string_view path) {\n")
string(APPEND text "  for (const WebAsset& asset : kAssets) {\n")
string(APPEND text "    if (asset.path == path) return &asset;\n  }\n  return nullptr;\n}\n")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
