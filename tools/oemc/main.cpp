// The OEM compiler: turns the readable OEM source into the binary block the programs load, and a
// block back into source.
//
//   oemc compile SOURCE.xml BLOCK.oem [--cpp ARRAY.cpp]
//   oemc dump BLOCK.oem SOURCE.xml
#include "OEMSource.h"

#include "framework/OEMData.h"
#include "runtime/MemoryRandomAccessStream.h"
#include "runtime/PointerRandomAccessStream.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

bool readFile(const std::string& path, std::string& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    // The stream buffer throws on a read error (a folder opens but cannot be read).
    try {
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return false;
    }
    return !in.bad();
}

// Written to a temporary name and renamed, so an interrupted build leaves no half file that a
// later build would take as up to date.
bool writeFile(const std::string& path, const std::string& bytes)
{
    std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !out.flush())
            return false;
    }
    return std::rename(temp.c_str(), path.c_str()) == 0;
}

std::string folderOf(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

int usage()
{
    std::cerr << "usage: oemc compile SOURCE.xml BLOCK.oem [--cpp ARRAY.cpp]\n"
                 "       oemc dump BLOCK.oem SOURCE.xml\n";
    return 2;
}

int compile(const std::string& sourcePath, const std::string& blockPath, const std::string& cppPath)
{
    std::string text;
    if (!readFile(sourcePath, text)) {
        std::cerr << "oemc: cannot read " << sourcePath << "\n";
        return 1;
    }
    OEM::OEMData data;
    std::string error;
    if (!OEMSource::parse(text, folderOf(sourcePath), data.root(), error)) {
        std::cerr << sourcePath << ": " << error << "\n";
        return 1;
    }
    Utils::MemoryRandomAccessStream sink;
    if (!data.write(sink)) {
        std::cerr << "oemc: " << sourcePath << " holds a text, list or group too large for the block\n";
        return 1;
    }
    std::string block(sink.data().begin(), sink.data().end());
    if (!writeFile(blockPath, block)) {
        std::cerr << "oemc: cannot write " << blockPath << "\n";
        return 1;
    }
    if (!cppPath.empty() && !writeFile(cppPath, OEMSource::formatCppArray(block, sourcePath.substr(sourcePath.rfind('/') + 1)))) {
        std::cerr << "oemc: cannot write " << cppPath << "\n";
        return 1;
    }
    return 0;
}

int dump(const std::string& blockPath, const std::string& sourcePath)
{
    std::string block;
    if (!readFile(blockPath, block)) {
        std::cerr << "oemc: cannot read " << blockPath << "\n";
        return 1;
    }
    Utils::PointerRandomAccessStream source(block.data(), block.size());
    OEM::OEMData data;
    if (!data.read(source)) {
        std::cerr << "oemc: " << blockPath << " is not a readable OEM block\n";
        return 1;
    }
    std::string text, error;
    if (!OEMSource::format(data.root(), text, error)) {
        std::cerr << "oemc: " << blockPath << " cannot be written as source: " << error << "\n";
        return 1;
    }
    if (!writeFile(sourcePath, text)) {
        std::cerr << "oemc: cannot write " << sourcePath << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "compile" && (argc == 4 || (argc == 6 && std::string(argv[4]) == "--cpp")))
        return compile(argv[2], argv[3], argc == 6 ? argv[5] : "");
    if (command == "dump" && argc == 4)
        return dump(argv[2], argv[3]);
    return usage();
}
