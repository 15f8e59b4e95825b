// Reading back the step records that the snapshot store and the machine attachment write a
// line at a time while they work ("pid 4711 1234", "loop /dev/loop3 /images/a.img",
// "mount /state/mounts/x"), so that what an ended process left behind can be undone. A power
// cut or a full disk can leave any bytes in such a file: a line cut short, garbage, no line
// end. A reader takes the lines it can use and names every other one in the log.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace Platform {

// One line of a record: its first word and what follows the blank after it.
struct RecordLine {
    std::string kind;
    std::string rest;
    // The words of rest, split at blanks.
    std::vector<std::string> words;
};

// The lines of the file that accept takes, in order. Every other line (one that accept refuses,
// one holding a NUL or one longer than a record line can be) is logged as damaged, with the
// file and the line's number, and skipped. A missing file has no lines.
std::vector<RecordLine> readRecordLines(const std::string& file, const std::function<bool(const RecordLine&)>& accept);

// Like readRecordLines, for a record that its writer ends every line of: a last line without
// its line end was cut short (a power cut, a full disk), may say less than it meant ("inode 12"
// of "inode 1234"), and is logged and skipped with the damaged ones.
std::vector<RecordLine> readWholeRecordLines(const std::string& file,
                                             const std::function<bool(const RecordLine&)>& accept);

// A field written into a record line so that no byte of it can end or split the line: a
// backslash as "\\", a line end as "\n", other control bytes as "\xNN"; blanks stay. The
// reverse answers false for text that no escaping gives (a lone backslash, an unknown escape).
std::string escapeRecordField(const std::string& text);
bool unescapeRecordField(const std::string& text, std::string& out);

// Checks of record fields: a decimal number that fits a process id or a start time, and an
// absolute path.
bool isRecordNumber(const std::string& text);
bool isRecordPath(const std::string& text);

// rest after its first word and the blank that ends it ("" when there is none): the path of
// "hold freeze <path>" and the image of "loop <device> <image>", which may hold blanks.
std::string afterFirstWord(const std::string& rest);

}  // namespace Platform
