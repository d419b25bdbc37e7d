# Warnings, sanitizers and static linking shared by every target of the project.

add_library(qx_options INTERFACE)
target_compile_options(qx_options INTERFACE -Wall -Wextra -Werror)

set(QX_SANITIZE "" CACHE STRING "Sanitizers to build with: '', 'address,undefined' or 'thread'")
if(QX_SANITIZE)
  add_compile_options(-fsanitize=${QX_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QX_SANITIZE})
endif()

if(WIN32)
  # One self-contained executable per program: no MinGW runtime DLLs beside it.
  add_link_options(-static -static-libgcc -static-libstdc++)
  add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
endif()

if(QX_FUZZ)
  # Coverage instrumentation for libFuzzer in every library; the targets add the fuzzer main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
