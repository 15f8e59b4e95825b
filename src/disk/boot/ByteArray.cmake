# cmake -DINPUT=file -DOUTPUT=file.inc -DSIZE=n -P ByteArray.cmake
# Writes the bytes of INPUT as a comma-separated list of hexadecimal literals, sixteen to a line,
# for an array initialiser; fails unless INPUT holds exactly SIZE bytes.
file(READ ${INPUT} _hex HEX)
string(LENGTH "${_hex}" _digits)
math(EXPR _bytes "${_digits} / 2")
if(NOT _bytes EQUAL SIZE)
  message(FATAL_ERROR "${INPUT} holds ${_bytes} bytes, not ${SIZE}")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _list "${_hex}")
# CMake's expressions have no counted repetition: the pattern of one line is spelled out.
string(REPEAT "0x..," 16 _line)
string(REGEX REPLACE "(${_line})" "\\1\n" _list "${_list}")
file(WRITE ${OUTPUT} "${_list}\n")
