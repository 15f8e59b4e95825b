/* A stand-in allocation tracker for the allocator's tests. It appends one line per call to the
 * file named by FAKE_HEAPWARDEN_LOG. Built a second time with FAKE_HEAPWARDEN_WITHOUT_DUMP to
 * lack one export. Plain C with no heap use of its own, so it never re-enters the allocator. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void logLine(const char* text)
{
    const char* path = getenv("FAKE_HEAPWARDEN_LOG");
    if (path == NULL)
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    ssize_t written = write(fd, text, strlen(text));
    (void)written;
    close(fd);
}

__attribute__((constructor)) static void loaded(void)
{
    logLine("loaded\n");
}

int reportAlloc(void* block, unsigned size)
{
    char line[96];
    snprintf(line, sizeof(line), "alloc %p %u\n", block, size);
    logLine(line);
    return 1;
}

void reportDealloc(void* block)
{
    /* The first byte shows whether the block was filled before it was handed over. */
    char line[96];
    snprintf(line, sizeof(line), "dealloc %p %02x\n", block, *(const unsigned char*)block);
    logLine(line);
}

int setDumpFilePrefix(const char* prefix)
{
    char line[4200];
    snprintf(line, sizeof(line), "prefix %s\n", prefix);
    logLine(line);
    return 7;
}

#ifndef FAKE_HEAPWARDEN_WITHOUT_DUMP
void dumpReport(void)
{
    logLine("dump\n");
}
#endif
