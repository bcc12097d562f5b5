// Shared between the file system's own modules; not for callers.
#pragma once

#include "tusk/thread.h"

// Serialises the platform opens and reads on the disc.
TuskMutex* FILEDEV_umdIoMutex();

// The path without the current root (FILEDEV_getRoot) in front, ASCII case ignored.
const char* FILEDEV_relativeToRoot(const char* path);

// Paths compare and hash with '/' as '\' and ASCII case ignored.
inline char FILE_canonicalPathChar(char c)
{
    if (c == '/')
        return '\\';
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// Puts each module back to its state before start-up, so that tests can start the file
// system again with other settings. The program itself starts it once and never stops it.
void FILEDEV_shutdownForTests();
void UMD_shutdownForTests();
void FILESYS_shutdownForTests();
void ASYNCFILE_shutdownForTests();
void ISO_resetForTests();
