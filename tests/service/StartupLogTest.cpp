// The service's start-up log: opened without following a link, never emptying a file that is
// not the program's own, readable by its owner alone.
#include "service/StartupLog.h"

#include "platform/Paths.h"
#include "support/TempRoot.h"
#include "ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace StartupLogTestUnit {  // the unit's own names: test binaries are unity builds

namespace fs = std::filesystem;
using ServiceTest::readFile;

namespace {

void logOneLine(Service::StartupLog& log, const std::string& text)
{
    Log::LogRecord record(__FILE__, __LINE__, Log::llWarning);
    record << text;
    log.log(record);
    record.discard();
}

}  // namespace

// Each case plants something at the default log path before the log is made. Only a missing file
// or a regular file of this user's earlier run may be written; in every other case the target file
// keeps its text.
TEST(StartupLog, OnlyTheProgramsOwnFileIsWritten)
{
    TestSupport::TempRoot root("startup-log");
    const std::string path = Service::StartupLog::defaultPath();
    EXPECT_EQ(path, Platform::stateFolder() + "/trovikservice.log");
    const std::string target = root.path() + "/precious";
    const struct {
        const char* what;
        std::function<bool()> prepare;  // false: the case cannot be set up here
        bool written;
    } cases[] = {
        {"no file yet", [] { return true; }, true},
        {"an earlier run's file", [&] {
             // Mode 0644 here lets the written check below see the log narrow it to 0600 and drop
             // the earlier run's text.
             std::ofstream(path) << "old run\n";
             return ::chmod(path.c_str(), 0644) == 0;
         }, true},
        {"a link to another file", [&] { return ::symlink(target.c_str(), path.c_str()) == 0; }, false},
        {"a link to nowhere", [&] { return ::symlink((root.path() + "/made-by-link").c_str(), path.c_str()) == 0; },
         false},
        {"a second name of another file", [&] { return ::link(target.c_str(), path.c_str()) == 0; }, false},
        {"another user's file", [&] {
             std::ofstream(path) << "precious\n";
             // Only root can hand the file to another owner, so elsewhere the case is skipped.
             return ::geteuid() == 0 && ::chown(path.c_str(), 65534, 65534) == 0;
         }, false},
        {"a FIFO", [&] { return ::mkfifo(path.c_str(), 0600) == 0; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the same state: no log file, nothing a link created, and the
        // target's text restored.
        fs::create_directories(Platform::stateFolder());
        fs::remove(path);
        fs::remove(root.path() + "/made-by-link");
        std::ofstream(target) << "precious\n";
        if (!c.prepare()) {
            std::cout << "not set up here: " << c.what << "\n";
            continue;
        }
        {
            Service::StartupLog log(path);
            EXPECT_FALSE(log.isOpen());  // nothing before the first record
            logOneLine(log, "first record");
            logOneLine(log, "second record");
            // Two records go through the same log, so it opens once and keeps the second record in
            // the same file.
            EXPECT_EQ(log.isOpen(), c.written);
        }
        // The target is checked even where the log was refused: a refused open must neither write
        // through a link nor empty the file.
        EXPECT_EQ(readFile(target), "precious\n");
        EXPECT_FALSE(fs::exists(root.path() + "/made-by-link"));
        struct stat st;
        // lstat looks at the planted entry itself, not at what a link names. The path exists in
        // every case afterwards, so nothing planted was removed.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        if (c.written) {
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            const std::string text = readFile(path);
            EXPECT_EQ(text.find("old run"), std::string::npos) << text;
            EXPECT_NE(text.find("first record\n"), std::string::npos) << text;
            EXPECT_NE(text.find("second record\n"), std::string::npos) << text;
        } else if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(readFile(path), "precious\n");
        }
    }
}

}  // namespace StartupLogTestUnit
