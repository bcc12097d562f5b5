// Shared between the file system's own modules; not for callers.
#pragma once

#include "tusk/thread.h"

// Serialises the platform opens and reads on the disc.
TuskMutex* FILEDEV_umdIoMutex();

// Puts each module back to its state before start-up, so that tests can start the file
// system again with other settings. The program itself starts it once and never stops it.
void FILEDEV_shutdownForTests();
void UMD_shutdownForTests();
void FILESYS_shutdownForTests();
void ASYNCFILE_shutdownForTests();
void ISO_resetForTests();
