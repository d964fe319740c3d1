add_library(kestro_warnings INTERFACE)
target_compile_options(kestro_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual)
if(KESTRO_WERROR)
  target_compile_options(kestro_warnings INTERFACE -Werror)
endif()
# Names and texts are bytes; keep QByteArray and QString from mixing silently.
target_compile_definitions(kestro_warnings INTERFACE QT_NO_CAST_FROM_BYTEARRAY QT_NO_CAST_TO_ASCII)
