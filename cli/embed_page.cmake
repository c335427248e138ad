# Writes the preview page into a C++ source as one raw string: cmake -DIN=page.html -DOUT=page.cpp -P embed_page.cmake
file(READ ${IN} page)
file(WRITE ${OUT}.tmp "// Generated from serve_page.html.\nnamespace vorn::serve {\nextern const char kServePage[];\nconst char kServePage[] = R\"VORNPAGE(${page})VORNPAGE\";\n}\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
