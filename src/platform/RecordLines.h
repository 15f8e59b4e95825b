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

// Checks of record fields: a decimal number that fits a process id or a start time, and an
// absolute path.
bool isRecordNumber(const std::string& text);
// A process id: a record number that a process can have (1 up to the largest pid_t). A larger
// one would be cut to another process's id, or to 0, which names the caller's process group.
bool isRecordPid(const std::string& text);
bool isRecordPath(const std::string& text);

// rest after its first word and the blank that ends it ("" when there is none): the path of
// "hold freeze <path>" and the image of "loop <device> <image>", which may hold blanks.
std::string afterFirstWord(const std::string& rest);

// Records written whole: the writer replaces the file at each step (writeFileAtomically), so every
// line of a record ends with its line end. A record left by an older writer, or damaged since,
// may still end in a line cut short anywhere; such a last line proves nothing and is logged and
// skipped like a damaged one. Otherwise as readRecordLines.
std::vector<RecordLine> readWholeRecordLines(const std::string& file, const std::function<bool(const RecordLine&)>& accept);

// Adds a line to a record kept whole in memory and replaces the file with the result (temporary
// file, sync, rename; mode 0600), so that a reader never sees half a line. When the file cannot
// be written it and record stay as they were, the error is logged naming the record (what) and
// kept as the last OS error, and the answer is false: the step the line would name is not taken.
bool appendWholeRecordLine(const std::string& file, std::string& record, const std::string& line,
                           const std::string& what);

// One field of a record line, escaped: blanks, tabs, line ends, other control bytes and the
// backslash are written as a backslash and three octal digits (as the kernel writes mount
// folders), so that a path holding a line end or a blank keeps its line and its place.
std::string escapeRecordField(const std::string& text);
// The field with its escapes undone. False when a backslash is not followed by three octal
// digits, or the field would hold a NUL.
bool unescapeRecordField(const std::string& field, std::string& text);
// The field with its escapes undone; empty when it does not unescape.
std::string recordField(const std::string& field);

// Whether path lies strictly below folder, in plain components: no empty, "." or ".." one
// that could lead it elsewhere.
bool isRecordPathBelow(const std::string& path, const std::string& folder);
// "/dev/loopN".
bool isRecordLoopDevice(const std::string& text);

// Whether the live mount table's top mount at exactly that folder is of the device: its source
// names the device, or (a kernel file system) its device numbers are the node's. A record's
// mount is undone only then: the folder may hold another mount by now.
bool isRecordedMount(const std::string& folder, const std::string& device);

}  // namespace Platform
