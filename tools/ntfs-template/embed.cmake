# Writes a C++ source that holds a file's bytes as an array, for data linked into a program.
#
#   cmake -DINPUT=file -DOUTPUT=file.cpp -DNAMESPACE=Clone -DNAME=kArray -P embed.cmake
#
# defines NAMESPACE::NAME (const u8[]) and NAMESPACE::NAME##Size (size_t).
foreach(_var INPUT OUTPUT NAMESPACE NAME)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "embed.cmake needs -D${_var}=")
  endif()
endforeach()

file(READ ${INPUT} _hex HEX)
string(LENGTH "${_hex}" _digits)
math(EXPR _size "${_digits} / 2")
# Sixteen bytes a line.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
# Sixteen bytes a line (this regular-expression engine has no counted repetition).
string(REPEAT "0x..," 16 _line)
string(REGEX REPLACE "(${_line})" "\\1\n    " _bytes "${_bytes}")
get_filename_component(_input_name ${INPUT} NAME)
file(WRITE ${OUTPUT}.tmp
"// Generated from ${_input_name} at build time; do not edit.
#include \"base/Types.h\"

#include <cstddef>

namespace ${NAMESPACE} {

extern const u8 ${NAME}[];
extern const std::size_t ${NAME}Size;

const u8 ${NAME}[] = {
    ${_bytes}
};
const std::size_t ${NAME}Size = ${_size};

}  // namespace ${NAMESPACE}
")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
