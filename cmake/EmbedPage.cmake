# cmake -DPAGE_DIR=<dir> -DOUT_ASM=<file.S> -DOUT_CPP=<file.cpp> -P EmbedPage.cmake
#
# Compiles the page tree into the executable: every file under PAGE_DIR becomes one .incbin blob in OUT_ASM,
# and OUT_CPP lists them as varnok::shell::PageFile entries keyed by their path below the root. The bytes are
# pulled in by the assembler, so even large pictures and fonts cost nothing at configure time. The file is
# preprocessed (.S), so one text serves both object formats: ELF on Linux, PE/COFF for MinGW-w64 on Windows,
# which has neither symbol visibility nor the stack note.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${PAGE_DIR} ${PAGE_DIR}/*)
list(FILTER files EXCLUDE REGEX "^\\.stamp$")
list(SORT files)

set(asm "/* Generated from ${PAGE_DIR}; do not edit. */
#if defined(_WIN32)
#define HIDDEN(symbol)
\t.section .rdata$varnok_page,\"dr\"
#else
#define HIDDEN(symbol) .hidden symbol
\t.section .rodata.varnok_page,\"a\"
#endif
")
set(decls "")
set(table "")
set(index 0)
foreach(file IN LISTS files)
  set(absolute "${PAGE_DIR}/${file}")
  string(REPLACE "\\" "\\\\" escaped_absolute "${absolute}")
  string(REPLACE "\"" "\\\"" escaped_absolute "${escaped_absolute}")
  string(REPLACE "\\" "\\\\" escaped_path "/${file}")
  string(REPLACE "\"" "\\\"" escaped_path "${escaped_path}")
  string(APPEND asm
         "\t.balign 16\n\t.globl varnok_page_${index}\n\tHIDDEN(varnok_page_${index})\nvarnok_page_${index}:\n"
         "\t.incbin \"${escaped_absolute}\"\n"
         "\t.globl varnok_page_${index}_end\n\tHIDDEN(varnok_page_${index}_end)\nvarnok_page_${index}_end:\n")
  string(APPEND decls "extern \"C\" const char varnok_page_${index}[], varnok_page_${index}_end[];\n")
  string(APPEND table
         "    {\"${escaped_path}\", {varnok_page_${index}, "
         "static_cast<std::size_t>(varnok_page_${index}_end - varnok_page_${index})}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND asm "#if !defined(_WIN32)\n\t.section .note.GNU-stack,\"\",@progbits\n#endif\n")

if(index EQUAL 0)
  message(FATAL_ERROR "The page tree ${PAGE_DIR} is empty")
endif()

file(WRITE ${OUT_ASM} "${asm}")
file(WRITE ${OUT_CPP} "// Generated from ${PAGE_DIR}; do not edit.
#include <cstddef>

#include \"shell.h\"

${decls}
namespace varnok::shell {
namespace {
const PageFile kPage[] = {
${table}};
}  // namespace

std::span<const PageFile> embeddedPage() { return kPage; }

}  // namespace varnok::shell
")
